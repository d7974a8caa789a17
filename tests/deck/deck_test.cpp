// End-to-end tests of the vexdeck program: each test runs the built binary
// on files in a scratch folder and checks what it wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "run_deck.h"

using json = nlohmann::json;
using namespace deckrun;

namespace {

using ts::noise16;

// Every file of a folder with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    // A folder that cannot be opened gives an empty map, not an error. The map is keyed by name,
    // so the order in which readdir lists entries has no effect, and one == between two snapshots
    // finds added, removed, renamed and rewritten files alike.
    std::map<std::string, std::string> m;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // Only the two directory entries are skipped. Names that start with a dot stay in, so
            // a test can notice hidden files left in a session.
            if (n != "." && n != "..") m[n] = slurp(dir + "/" + n);
        }
        closedir(d);
    }
    return m;
}

// Adds nothing to Scratch. It gives the tests their suite name and serves as the base of the
// parameterised DeckPunch.
class Deck : public Scratch {};

// ---------------------------------------------------------------------------

TEST_F(Deck, DemoRenderIsAudibleNotClippedAndReportsLoudness) {
    Result r = deck({"render", "--demo", "-o", p("demo.wav"), "--plot", p("demo.png")});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("LUFS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("demo.wav"), std::string::npos) << r.out;
    Sound w = read_sound(p("demo.wav"));
    ASSERT_EQ(w.rate, 48000);
    ASSERT_EQ(w.channels, 2);
    // libsndfile packs the container and the sample encoding into one integer, so a mask is needed
    // to compare either part alone. No --bits was given, so this also pins the default depth.
    EXPECT_EQ(w.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    // 12.5 s of tape plus the delay and reverb tails, not an endless tail.
    EXPECT_GE(w.frames(), 12.5 * 48000);
    // In frames the two bounds are 600000 and 960000, which leaves at most 7.5 s for the tails.
    EXPECT_LE(w.frames(), 20 * 48000);
    float peak = 0;
    double sum = 0;
    for (float x : w.f) {
        peak = std::max(peak, std::fabs(x));
        sum += (double)x * x;
    }
    EXPECT_GT(peak, 0.25f);
    EXPECT_LT(peak, 0.98f);   // the engine soft-clips: no flat tops
    // RMS over the interleaved samples of both channels. The floor of 0.03 is about -30 dB below
    // full scale, so a few loud clicks in near silence would pass the peak check but not this one.
    EXPECT_GT(std::sqrt(sum / w.f.size()), 0.03);
    // Both channels carry the panned tracks and the ping-pong delay.
    double l = 0, rr = 0;
    for (int64_t k = 0; k < w.frames(); ++k) {
        l += std::fabs(w.f[2 * k]);
        rr += std::fabs(w.f[2 * k + 1]);
    }
    // Smaller over larger gives the same ratio whichever side is louder. A silent channel gives 0,
    // and 0.5 lets one side have up to twice the summed level of the other.
    EXPECT_GT(std::min(l, rr) / std::max(l, rr), 0.5);
    std::string png = slurp(p("demo.png"));
    ASSERT_GT(png.size(), 1000u);
    // A PNG file starts with the byte 0x89 and then the letters, hence offset 1. The size
    // assertion above must come first, because substr throws when the offset is past the end of
    // the string.
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(Deck, RenderRangeAndFormats) {
    ASSERT_EQ(deck({"demo", p("s")}).code, 0);
    // Reverb and delay are switched off for this render so that their tails do not lengthen it and
    // the tight upper bound below can hold. The two switches are spelled differently, so both
    // "off" and "0" have to be accepted.
    Result r = deck({"render", p("s"), "-o", p("part.flac"), "--from", "2", "--to", "4", "--bits", "16",
                  "--fx", "reverb_on=off", "--fx", "delay_on=0"});
    ASSERT_EQ(r.code, 0) << r.out;
    Sound w = read_sound(p("part.flac"));
    EXPECT_EQ((w.format & SF_FORMAT_TYPEMASK), SF_FORMAT_FLAC);
    // Two seconds of tape, the stop fade and the filter's short ring.
    EXPECT_GE(w.frames(), 2 * 48000);
    EXPECT_LE(w.frames(), 2 * 48000 + 48000);
    // This float render holds the mix before any rounding to integers. It is the source for the
    // reference file below, so it must use the same session, range and effects as the 24-bit
    // render.
    r = deck({"render", p("s"), "-o", p("f.wav"), "--bits", "float", "--to", "1"});
    ASSERT_EQ(r.code, 0) << r.out;
    Sound f = read_sound(p("f.wav"));
    EXPECT_EQ(f.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    // The 24-bit WAV, whose samples the deck packs itself, is byte for byte
    // the file libsndfile makes of the same mix.
    r = deck({"render", p("s"), "-o", p("i.wav"), "--to", "1"});
    ASSERT_EQ(r.code, 0) << r.out;
    // When writing, libsndfile takes the rate, channels and format from this struct. The remaining
    // fields start at zero.
    SF_INFO info{};
    info.samplerate = f.rate;
    info.channels = f.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* ref = sf_open(p("ref.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(ref, nullptr);
    // Without clipping, libsndfile lets float samples beyond full scale wrap around when it
    // converts them to integers. It has to be set before the first write.
    sf_command(ref, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    ASSERT_EQ(sf_writef_float(ref, f.f.data(), f.frames()), f.frames());
    // Closing completes the header and flushes the data, so it must happen before the file is read
    // back for the comparison.
    sf_close(ref);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary files into the test
    // log.
    EXPECT_TRUE(slurp(p("i.wav")) == slurp(p("ref.wav")));
}

// Records a noise take over a noise track with punch points and checks every
// frame of the track: untouched outside the window, the 5 ms crossfade after
// the punch-in, the take inside, and the punch-out as the offsets shape it.
struct PunchCase {
    const char* name;
    // The expected result depends only on which offset is larger: the take fades back into the old
    // track at the punch-out only when record_offset exceeds punch_offset.
    int punch_offset, record_offset;
    // Both are in seconds on the tape: at is where the first frame of the take lies, pin is the
    // punch-in. Keep at <= pin, since the test indexes the take with the tape frame minus at.
    double at, pin;
    int64_t window;   // punch-out - punch-in, frames
};

// GoogleTest finds this overload by argument type and prints the case name where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const PunchCase& c, std::ostream* os) { *os << c.name; }

class DeckPunch : public Deck, public ::testing::WithParamInterface<PunchCase> {};

TEST_P(DeckPunch, TakeLandsFrameByFrame) {
    const PunchCase c = GetParam();
    // F is the crossfade length: 48000 / 200 = 240 frames, or 5 ms.
    const int rate = 48000, F = rate / 200;
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    // Noise changes from frame to frame, so a take placed even one frame off shows up as
    // mismatches throughout the window. A steady signal could hide such a shift.
    std::vector<int16_t> base = noise16(5 * rate, 1, 12000), take = noise16(3 * rate, 2, 16000);
    write_wav16(p("base.wav"), rate, 1, base);
    write_wav16(p("take.wav"), rate, 1, take);
    ASSERT_EQ(deck({"load", p("s"), "--track", "2", p("base.wav")}).code, 0);
    // Later checks compare against what the session holds after loading, not against base. Tracks
    // count from 1 on the command line and from 0 in track(), so "2" and 1 name the same one.
    std::vector<int16_t> loaded = track(p("s"), 1);
    ASSERT_EQ(loaded.size(), base.size());
    ASSERT_EQ(deck({"set", p("s"), "--tape", "punch_offset=" + std::to_string(c.punch_offset), "--tape",
                    "record_offset=" + std::to_string(c.record_offset)})
                  .code,
              0);
    // For the last case this gives at = 48000, pin = 60000 and pout = 60000 + 4801 = 64801.
    const int64_t at = std::llround(c.at * rate), pin = std::llround(c.pin * rate), pout = pin + c.window;
    char pout_s[64];
    // Nine decimals are off by at most 0.0000000005 s, a tiny fraction of a frame, so the program
    // can round back to the exact frame. 64801 frames become 1.350020833.
    snprintf(pout_s, sizeof pout_s, "%.9f", (double)pout / rate);
    Result r = deck({"record", p("s"), "--track", "2", "--input", p("take.wav"), "--at", std::to_string(c.at),
                  "--punch-in", std::to_string(c.pin), "--punch-out", pout_s});
    ASSERT_EQ(r.code, 0) << r.out;
    std::vector<int16_t> got = track(p("s"), 1);
    ASSERT_EQ(got.size(), base.size());
    const bool fade_back = c.record_offset > c.punch_offset;
    int bad = 0;
    // Stops after ten bad frames, since a misplaced take would otherwise report tens of thousands
    // of them.
    for (int64_t q = 0; q < (int64_t)got.size() && bad < 10; ++q) {
        double expect;
        int tol = 1;
        // The window is half open: the punch-in frame belongs to it and the punch-out frame does
        // not. Outside it the old samples must survive exactly, so the tolerance is zero.
        if (q < pin || q >= pout) {
            expect = loaded[q];
            tol = 0;
        } else {
            // rr is the share of the take, from 0 (old track) to 1 (take only). The take's index
            // stays in range for all cases: the furthest is 125999 - 12000 = 113999, and the take
            // has 144000 frames.
            double s = take[q - at] / 32768.0, old = loaded[q] / 32768.0, rr = 1;
            // At the punch-in frame rr is 0, so the old sample stays. 120 frames later it is 0.5,
            // and from frame 240 on the take stands alone.
            if (q - pin < F) rr = (double)(q - pin) / F;
            // The fade back ends at 1/240 on the last frame of the window, not at 0. The minimum
            // lets the lower ramp win should a short window make the two fades overlap.
            if (fade_back && pout - q < F) rr = std::min(rr, (double)(pout - q) / F);
            if (rr < 1) tol = 2;
            // Samples are read by dividing by 32768 and written by multiplying by 32767, so 16000
            // becomes 15999.51 and rounds to 16000 again. The tolerance of one step, or two inside
            // a fade, allows for float rounding in the engine.
            expect = std::nearbyint((old + (s - old) * rr) * 32767);
        }
        if (std::fabs(got[q] - expect) > tol) {
            ADD_FAILURE() << c.name << ": frame " << q << " (punch-in " << pin << ", punch-out " << pout
                          << ") holds " << got[q] << ", expected " << expect;
            ++bad;
        }
    }
    // Undo gives the old track back exactly; undo again brings the take back.
    ASSERT_EQ(deck({"undo", p("s")}).code, 0);
    EXPECT_EQ(track(p("s"), 1), loaded);
    ASSERT_EQ(deck({"undo", p("s")}).code, 0);
    EXPECT_EQ(track(p("s"), 1), got);
}

// The cases cover a plain punch, a fade at the very first tape frame, a hard cut with equal
// offsets, and a fade back. The window of 4801 frames is prime, so no block size above one frame
// divides it. The names become test name suffixes and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeckPunch,
    ::testing::Values(PunchCase{"offsets_0_0", 0, 0, 0.5, 1.0, 24000},
                      PunchCase{"from_tape_start", 0, 0, 0.0, 0.0, 12000},
                      PunchCase{"equal_offsets_hard_cut", 700, 700, 0.25, 2.0, 30000},
                      PunchCase{"record_offset_fades_back", 0, 300, 0.5, 1.0, 20480},
                      PunchCase{"prime_window_needs_single_frames", 0, 0, 1.0, 1.25, 4801}),
    [](const ::testing::TestParamInfo<PunchCase>& i) { return std::string(i.param.name); });

TEST_F(Deck, RoundTripThroughTheEngineKeepsTracksAndParametersExactly) {
    ASSERT_EQ(deck({"demo", p("s")}).code, 0);
    // 0.123456789 and -0.3 have no exact binary form, so a value that loses digits on its way
    // through the engine and the JSON text would show up in the comparisons below.
    ASSERT_EQ(deck({"set", p("s"), "--fx", "delay_mix=0.123456789", "--tape", "track3.pan=-0.3", "--tape",
                    "bpm=97.5"})
                  .code,
              0);
    json before = session_json(p("s"));
    std::vector<int16_t> t[4];
    for (int i = 0; i < 4; ++i) t[i] = track(p("s"), i);
    // The JSON number is read as a double and narrowed, so the check asks for the nearest float to
    // the value that was set.
    EXPECT_EQ((float)before["fx"]["delay_mix"].get<double>(), 0.123456789f);
    // Recording loads every track into the engine and saves them back from it.
    write_wav16(p("take.wav"), 48000, 1, noise16(4800, 3, 3000));
    ASSERT_EQ(deck({"record", p("s"), "--track", "1", "--input", p("take.wav"), "--at", "3"}).code, 0);
    json after = session_json(p("s"));
    // Whole JSON objects are compared, so a parameter that is added, dropped or changed in its
    // last digit fails the test.
    EXPECT_EQ(after["fx"], before["fx"]);
    EXPECT_EQ(after["tape"], before["tape"]);
    EXPECT_EQ(after["rate"], before["rate"]);
    // Starts at 1 because the first track received the take. That track is compared separately, up
    // to frame 144000 where the take begins.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(track(p("s"), i), t[i]) << "track " << i + 1;
        for (const char* k : {"volume", "pan", "mute", "arm", "input", "frames"})
            EXPECT_EQ(after["tracks"][i][k], before["tracks"][i][k]) << k;
    }
    std::vector<int16_t> t0 = track(p("s"), 0);
    ASSERT_EQ(t0.size(), t[0].size());
    for (int64_t q = 0; q < 3 * 48000; ++q) ASSERT_EQ(t0[q], t[0][q]) << q;
    // Nothing but the session's own files is left behind.
    auto files = snapshot(p("s"));
    for (const auto& f : files) EXPECT_NE(f.first[0], '.') << f.first;
    EXPECT_EQ(files.size(), 6u);   // session.json, four tracks, one undo copy
}

TEST_F(Deck, FileAtAnotherRateIsConverted) {
    ASSERT_EQ(deck({"new", p("s"), "--rate", "48000"}).code, 0);
    const int in_rate = 44100;
    std::vector<int16_t> sine(in_rate);   // one second of 1 kHz at half scale, stereo
    std::vector<int16_t> st(2 * in_rate);
    // The tone is on the left and silence on the right. Averaging the two channels instead of
    // picking the left would halve the peak to about 8192 and fail the check at the end.
    for (int k = 0; k < in_rate; ++k) {
        st[2 * k] = (int16_t)std::lrint(16384 * std::sin(2 * M_PI * 1000.0 * k / in_rate));
        st[2 * k + 1] = 0;
    }
    write_wav16(p("in.wav"), in_rate, 2, st);
    Result r = deck({"record", p("s"), "--track", "1", "--input", p("in.wav"), "--channel", "left"});
    ASSERT_EQ(r.code, 0) << r.out;
    std::vector<int16_t> d = track(p("s"), 0);
    // One second stays one second: 44100 frames become 48000, with two frames of slack for
    // rounding at the ends.
    EXPECT_NEAR((double)d.size(), 48000, 2);
    int crossings = 0, peak = 0;
    // Skips 2000 frames at each end, where the sudden start and stop of the tone disturb the
    // converted signal. That leaves the 44000 frames the expected count is based on.
    for (size_t k = 2000; k + 2000 < d.size(); ++k) {
        // A sine changes sign twice per period, so crossings measure pitch. Samples left at the
        // old rate would play at about 1088 Hz and give far too many.
        if ((d[k - 1] < 0) != (d[k] < 0)) ++crossings;
        peak = std::max(peak, std::abs((int)d[k]));
    }
    // 1000 Hz over 44 000 frames at 48 kHz: 1833 crossings.
    EXPECT_NEAR(crossings, 2 * 1000.0 * 44000 / 48000, 3);
    EXPECT_NEAR(peak, 16384, 200);
}

TEST_F(Deck, BadInputGivesAClearMessageAndLosesNothing) {
    ASSERT_EQ(deck({"demo", p("s")}).code, 0);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // program runs.
    std::ofstream(p("text.wav")) << "this is not audio";
    write_wav16(p("ok.wav"), 48000, 1, noise16(480, 4, 1000));
    std::vector<int16_t> three(3 * 48000);
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 3;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* sf = sf_open(p("three.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr);
        // This call counts single samples, not frames, and the total must be a multiple of the
        // channel count: 144000 samples are 48000 frames of three channels.
        sf_write_short(sf, three.data(), (sf_count_t)three.size());
        sf_close(sf);
    }
    // Taken once, before the whole table runs, so the comparison after the loop covers the
    // combined effect of all the refused commands.
    auto before = snapshot(p("s"));
    struct Case {
        std::vector<std::string> args;
        // In this table 2 stands for a command line that is wrong in itself, such as an unknown
        // option or a missing -o, and 1 for a well-formed request that is refused because of its
        // files or values.
        int code;
        const char* says;
    } cases[] = {
        {{"info", p("nothing")}, 1, "no such session"},
        {{"info", dir}, 1, "not a session"},
        {{"load", p("s"), "--track", "1", p("text.wav")}, 1, "cannot read audio file"},
        {{"load", p("s"), "--track", "1", p("missing.wav")}, 1, "cannot read audio file"},
        {{"load", p("s"), "--track", "1", p("three.wav")}, 1, "3 channels"},
        {{"record", p("s"), "--track", "1", "--input", p("text.wav")}, 1, "cannot read audio file"},
        {{"load", p("s"), "--track", "5", p("ok.wav")}, 2, "--track"},
        {{"set", p("s"), "--fx", "wobble=1"}, 1, "unknown effect parameter 'wobble'"},
        {{"set", p("s"), "--tape", "track9.pan=0"}, 1, "unknown tape parameter"},
        {{"set", p("s"), "--fx", "delay_feedback=2"}, 1, "out of range"},
        {{"set", p("s"), "--fx", "cutoff=nan"}, 1, "out of range"},
        {{"set", p("s"), "--fx", "drive=loud"}, 1, "not a number"},
        {{"render", p("s"), "-o", p("x.wav"), "--fx", "master=-1"}, 1, "out of range"},
        {{"render", p("s"), "-o", p("x.aiff")}, 1, "unknown file type"},
        {{"render", p("s")}, 2, "-o OUT is required"},
        {{"render", p("s"), "-o", p("no/such/folder.wav")}, 1, "cannot write"},
        {{"render", p("s"), "-o", p("x.flac"), "--bits", "float"}, 1, "FLAC holds no float"},
        {{"record", p("s"), "--track", "1", "--input", p("ok.wav"), "--punch-in", "5"}, 1, "punch-in"},
        {{"record", p("s"), "--track", "1", "--input", p("ok.wav"), "--at", "599.999"}, 1, "does not fit"},
        {{"demo", p("s")}, 1, "already there"},
        {{"new", p("s")}, 1, "already there"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"render", "--demo", "-o", p("x.wav"), "--loud"}, 2, "unknown option"},
    };
    // The "--at 599.999" case sits just over the edge: ok.wav lasts 480 / 48000 = 0.01 s, so it
    // would end at 600.009 s on a 600 s tape.
    for (const auto& c : cases) {
        Result r = deck(c.args);
        std::string all;
        for (const auto& a : c.args) all += a + " ";
        EXPECT_EQ(r.code, c.code) << all << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << all << "\n" << r.out;
        // The first line break must also be the last character. Empty output would satisfy this
        // line alone, as npos equals 0 - 1 in size_t, but the message search above fails it.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    }
    EXPECT_EQ(snapshot(p("s")), before);
    EXPECT_EQ(deck({"info", p("s")}).code, 0);
    // No half-written output was left behind.
    for (const auto& f : snapshot(dir)) EXPECT_EQ(f.first.find(".part"), std::string::npos) << f.first;
}

TEST_F(Deck, SessionThatDisagreesWithItsFilesIsRefused) {
    ASSERT_EQ(deck({"demo", p("s")}).code, 0);
    // The untouched text is kept so that each edit starts from a valid session and only one thing
    // is wrong at a time.
    const std::string js = slurp(p("s/session.json"));
    auto edit = [&](const std::function<void(json&)>& f) {
        json j = json::parse(js);
        f(j);
        std::ofstream(p("s/session.json")) << j.dump(2);
    };
    struct Case {
        const char* name;
        // Each function damages one field of a parsed copy. The "rate" case changes only the JSON,
        // so the 48 kHz track files no longer match it.
        std::function<void(json&)> f;
        const char* says;
    } cases[] = {
        {"frames", [](json& j) { j["tracks"][0]["frames"] = 1000; }, "session.json says"},
        {"missing file", [](json& j) { j["tracks"][1]["file"] = "track2.99.wav"; }, "cannot read"},
        {"unknown parameter", [](json& j) { j["fx"]["sparkle"] = 1; }, "unknown parameter 'sparkle'"},
        {"out of range", [](json& j) { j["tape"]["bpm"] = 5000; }, "out of range"},
        {"rate", [](json& j) { j["rate"] = 44100; }, "disagrees with the session"},
        {"version", [](json& j) { j["version"] = 7; }, "version"},
        {"tracks", [](json& j) { j["tracks"].erase(3); }, "four tracks"},
    };
    for (const auto& c : cases) {
        edit(c.f);
        Result r = deck({"info", p("s")});
        EXPECT_EQ(r.code, 1) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << ": " << r.out;
    }
    std::ofstream(p("s/session.json")) << "{ not json";
    EXPECT_NE(deck({"info", p("s")}).out.find("not valid JSON"), std::string::npos);
    // Brackets nested hundreds of thousands deep once overflowed the stack
    // (and still fit the size a session.json may have).
    std::ofstream(p("s/session.json")) << "{\"version\": " << std::string(400000, '[')
                                       << std::string(400000, ']') << "}";
    Result deep = deck({"info", p("s")});
    EXPECT_EQ(deep.code, 1) << deep.out;
    EXPECT_NE(deep.out.find("nested too deeply"), std::string::npos) << deep.out;
    // A track file with two channels where a track has one.
    std::ofstream(p("s/session.json")) << js;
    std::string name = json::parse(js)["tracks"][0]["file"];
    // The 1200000 samples are interleaved, giving 600000 frames per channel, the length of a 12.5
    // s demo track. Frame count and rate still agree with the session, which leaves the channel
    // count as the only reason to refuse.
    write_wav16(p("s/" + name), 48000, 2, noise16(1200000, 5, 100));
    Result r = deck({"render", p("s"), "-o", p("x.wav")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("2 channels"), std::string::npos) << r.out;
}

TEST_F(Deck, TrackLongerThanTheTapeIsRefused) {
    // At 8000 Hz the tape holds 4 800 000 frames per track.
    ASSERT_EQ(deck({"new", p("s"), "--rate", "8000"}).code, 0);
    // One frame too many: 8000 * 600 = 4800000 is the most that fits.
    write_wav16(p("long.wav"), 8000, 1, std::vector<int16_t>(4800001, 7));
    auto before = snapshot(p("s"));
    Result r = deck({"load", p("s"), "--track", "1", p("long.wav")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("longer than the tape"), std::string::npos) << r.out;
    // Recording is tried as well as loading because it words its refusal differently. Neither may
    // touch the session, as the snapshot below confirms.
    r = deck({"record", p("s"), "--track", "1", "--input", p("long.wav")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("does not fit on the tape"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(p("s")), before);
}

TEST_F(Deck, FullDiskWhileSavingKeepsThePreviousSession) {
    ASSERT_EQ(deck({"demo", p("s")}).code, 0);
    // After this change the session on disk is no longer the one demo first wrote, so the failed
    // saves must keep the latest state and not just the initial one.
    ASSERT_EQ(deck({"set", p("s"), "--fx", "drive=0.5"}).code, 0);   // a second generation
    auto before = snapshot(p("s"));
    write_wav16(p("take.wav"), 48000, 1, noise16(48000, 6, 8000));
    // Out of space inside the take's track file, then inside the text file
    // (the one 1.2 MB track the take changed is written before it; the
    // other tracks and the undo copy keep the files they have).
    for (long long bytes : {600000LL, 1200044LL + 100}) {
        // The preloaded library makes writes fail once the byte budget is spent. In
        // AddressSanitizer builds the options are needed because the runtime otherwise refuses to
        // start behind another preloaded library; leak checks are turned off as well.
        std::string env = "LD_PRELOAD=" + quote(ENOSPC_SHIM) + " DECK_DISK_BYTES=" + std::to_string(bytes) +
                          " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
        Result r = deck({"record", p("s"), "--track", "1", "--input", p("take.wav"), "--at", "1"}, env);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("previous session is kept"), std::string::npos) << r.out;
        // Equality also rules out leftovers: a partly written track or temporary file would appear
        // as an extra name.
        EXPECT_EQ(snapshot(p("s")), before) << "after failing at " << bytes << " bytes";
    }
    EXPECT_EQ(deck({"info", p("s")}).code, 0);
    // With room again the same record succeeds.
    EXPECT_EQ(deck({"record", p("s"), "--track", "1", "--input", p("take.wav"), "--at", "1"}).code, 0);
}

TEST_F(Deck, HelpOnEveryCommand) {
    for (const char* c : {"new", "demo", "info", "set", "load", "record", "undo", "render", "play"}) {
        // No session or other required argument is passed, so --help has to be handled before
        // arguments are checked.
        Result r = deck({c, "--help"});
        EXPECT_EQ(r.code, 0) << c;
        // rfind with position 0 can only match at the start of the text, which makes this a prefix
        // test.
        EXPECT_EQ(r.out.rfind("usage: vexdeck ", 0), 0u) << c << ": " << r.out;
    }
    Result r = deck({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("record SESSION"), std::string::npos);
    // Running with no command counts as a usage error, unlike asking for help, which succeeds.
    EXPECT_EQ(deck({}).code, 2);
}

}  // namespace
