// vexdeck as a musician meets it: values the command line takes, the
// metronome switched on, the help and the messages, the device list.
#include "run_deck.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <dirent.h>
#include <sstream>
#include <string>
#include <vector>

using json = nlohmann::json;
using namespace deckrun;

namespace {

// The TEST_F cases use this fixture directly, and the value-parameterised suites below derive from
// it, so each test starts from its own scratch folder and builds the session it needs there.
class DeckUx : public Scratch {};

// ---------------------------------------------------------------------------
// Parameter values: switches take on/off (or 1/0), whole-number parameters
// take no fraction, numbers take no words; a refused value changes nothing.

struct ValueCase {
    const char* name;
    // Option and assignment are separate elements, as in {"--fx", "reverb_on=on"}, because deck()
    // quotes each element as one shell word.
    std::vector<std::string> set;   // set's arguments after SESSION
    int code;
    const char* says;   // in the output, or ""
    const char* block;  // "fx" or "tape": where to look
    const char* param;
    // For a refused value this is what a new session already holds, which is why beats_fraction
    // expects 4 and not 0.
    double value;       // what the session holds afterwards
};

// googletest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// type; without it a failing case is printed as raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

// DeckUx already brings in testing::Test, so the parameter is mixed in with WithParamInterface;
// TestWithParam would add a second Test base.
class DeckValues : public DeckUx, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(DeckValues, SwitchesWholeNumbersAndNumbers) {
    const ValueCase c = GetParam();
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    // Kept as raw text so that the comparison after a refusal covers the whole file and not just
    // the parameter under test.
    const std::string before = slurp(p("s/session.json"));
    std::vector<std::string> args = {"set", p("s")};
    args.insert(args.end(), c.set.begin(), c.set.end());
    Result r = deck(args);
    EXPECT_EQ(r.code, c.code) << r.out;
    if (*c.says) {
        EXPECT_TRUE(r.has(c.says)) << r.out;
    }
    // In bad_after_good, reverb_mix=0.5 would be valid alone, but drive_on=yes after it is
    // refused: the exit status is 1, the file keeps its bytes and reverb_mix still reads 0.
    if (c.code != 0) {
        EXPECT_EQ(slurp(p("s/session.json")), before) << "a refused value changed the session";
    }
    // get<double> accepts JSON integers and fractions but throws on a boolean, so a switch has to
    // be stored as the number 1 or 0. Exact equality works because the expected values, 0.25
    // included, have exact binary forms.
    EXPECT_EQ(session_json(p("s"))[c.block][c.param].get<double>(), c.value);
}

// The lambda turns the case name into part of the test's name, so names must be unique in the list
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeckValues,
    ::testing::Values(
        ValueCase{"switch_on", {"--fx", "reverb_on=on"}, 0, "", "fx", "reverb_on", 1},
        ValueCase{"switch_one", {"--fx", "delay_on=1"}, 0, "", "fx", "delay_on", 1},
        ValueCase{"switch_off", {"--tape", "monitor=off"}, 0, "", "tape", "monitor", 0},
        ValueCase{"switch_half", {"--fx", "reverb_on=0.5"}, 1, "reverb_on is a switch: use on or off", "fx",
                  "reverb_on", 0},
        ValueCase{"switch_yes", {"--tape", "metronome=yes"}, 1, "metronome is a switch", "tape", "metronome", 0},
        ValueCase{"switch_true", {"--fx", "ping_pong=true"}, 1, "ping_pong is a switch", "fx", "ping_pong", 0},
        ValueCase{"whole_fraction", {"--fx", "filter_type=1.5"}, 1, "filter_type takes a whole number", "fx",
                  "filter_type", 0},
        ValueCase{"whole_number", {"--fx", "filter_type=2"}, 0, "", "fx", "filter_type", 2},
        ValueCase{"beats_fraction", {"--tape", "beats=3.5"}, 1, "beats takes a whole number", "tape", "beats", 4},
        ValueCase{"number_word", {"--fx", "reverb_mix=on"}, 1, "reverb_mix = 'on' is not a number", "fx",
                  "reverb_mix", 0},
        ValueCase{"number", {"--fx", "reverb_mix=0.25"}, 0, "", "fx", "reverb_mix", 0.25},
        // One bad value among good ones: nothing is saved.
        ValueCase{"bad_after_good", {"--fx", "reverb_mix=0.5", "--fx", "drive_on=yes"}, 1, "drive_on is a switch",
                  "fx", "reverb_mix", 0}),
    [](const ::testing::TestParamInfo<ValueCase>& i) { return std::string(i.param.name); });

TEST_F(DeckUx, PerTrackSwitchesTakeOnOffToo) {
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    Result r = deck({"set", p("s"), "--tape", "track3.mute=on", "--tape", "track2.arm=1"});
    ASSERT_EQ(r.code, 0) << r.out;
    // Tracks count from 1 on the command line and from 0 in the session's array: track3.mute lands
    // in tracks[2] and track2.arm in tracks[1].
    json j = session_json(p("s"));
    EXPECT_EQ(j["tracks"][2]["mute"].get<double>(), 1);
    EXPECT_EQ(j["tracks"][1]["arm"].get<double>(), 1);
    // The same rules hold behind a track prefix: 0.7 is no switch position and 1.5 no whole
    // number. The expected messages name the parameter without requiring the track in front of it.
    r = deck({"set", p("s"), "--tape", "track3.mute=0.7"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.has("mute is a switch")) << r.out;
    r = deck({"set", p("s"), "--tape", "track1.input=1.5"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.has("input takes a whole number")) << r.out;
}

// ---------------------------------------------------------------------------
// The metronome: switched on while its click level is 0 it gets an audible
// level and the command says so; a click set to 0 beside it is said to be
// silent.

struct MetronomeCase {
    const char* name;
    std::vector<std::string> set;
    double click;      // the session's click level afterwards
    // An empty string is a check of its own here: the output must then not contain the word
    // "click" anywhere.
    const char* says;  // "" : no note at all
};

void PrintTo(const MetronomeCase& c, std::ostream* os) { *os << c.name; }

class DeckMetronome : public DeckUx, public ::testing::WithParamInterface<MetronomeCase> {};

TEST_P(DeckMetronome, SwitchedOnIsHeardOrSaysWhyNot) {
    const MetronomeCase c = GetParam();
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    std::vector<std::string> args = {"set", p("s")};
    args.insert(args.end(), c.set.begin(), c.set.end());
    Result r = deck(args);
    ASSERT_EQ(r.code, 0) << r.out;
    // 0.3 and 0.8 have no exact binary form, so the level is compared within a tolerance and not
    // for equality.
    EXPECT_NEAR(session_json(p("s"))["tape"]["click"].get<double>(), c.click, 1e-6);
    if (*c.says) {
        EXPECT_TRUE(r.has(c.says)) << r.out;
    } else {
        EXPECT_FALSE(r.has("click")) << r.out;
    }
}

// on_alone is raised from 0 to 0.3, but a click=0 given in the same command stays 0 whichever
// option comes first. Both orders are listed so that a change which handles options one by one
// cannot let the raise override an explicit 0. A level of 0.8 is kept and needs no note.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeckMetronome,
    ::testing::Values(
        MetronomeCase{"on_alone", {"--tape", "metronome=on"}, 0.3, "its click level was 0, now 0.3"},
        MetronomeCase{"on_with_click_0", {"--tape", "metronome=on", "--tape", "click=0"}, 0,
                      "so it will not be heard"},
        MetronomeCase{"click_0_then_on", {"--tape", "click=0", "--tape", "metronome=on"}, 0,
                      "so it will not be heard"},
        MetronomeCase{"on_with_a_level", {"--tape", "click=0.8", "--tape", "metronome=on"}, 0.8, ""},
        MetronomeCase{"off", {"--tape", "metronome=off"}, 0, ""},
        MetronomeCase{"other_parameter", {"--tape", "bpm=90"}, 0, ""}),
    [](const ::testing::TestParamInfo<MetronomeCase>& i) { return std::string(i.param.name); });

// The render of a silent track with the metronome switched on for it: the
// clicks are in the mix.
TEST_F(DeckUx, RenderWithMetronomeSwitchedOnIsNotSilent) {
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    // Two seconds of zeros at 48000 Hz, so whatever signal the render holds comes from the
    // metronome and not from the track.
    write_wav16(p("quiet.wav"), 48000, 1, std::vector<int16_t>(2 * 48000, 0));
    ASSERT_EQ(deck({"load", p("s"), "--track", "1", p("quiet.wav")}).code, 0);
    Result r = deck({"render", p("s"), "-o", p("m.wav"), "--tape", "metronome=on"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.has("metronome on: its click level was 0, now 0.3")) << r.out;
    EXPECT_FALSE(r.has("-inf dBFS")) << r.out;
    Sound m = read_sound(p("m.wav"));
    // read_sound gives an empty Sound with 0 frames when the file cannot be opened, so this stops
    // the test there instead of letting it go on to the peak.
    ASSERT_GT(m.frames(), 48000);
    EXPECT_GT(m.peak(), 0.05f);
    // The override is for this render only.
    EXPECT_EQ(session_json(p("s"))["tape"]["click"].get<double>(), 0);
}

// ---------------------------------------------------------------------------
// Help and messages.

TEST_F(DeckUx, TopLevelHelpNamesEveryOption) {
    Result r = deck({"--help"});
    ASSERT_EQ(r.code, 0);
    // EXPECT and not ASSERT inside the loop: one run then reports each missing option instead of
    // stopping at the first.
    for (const char* opt : {"--bits", "--tape", "--buffer", "demo SESSION [--rate R]", "--device NAME",
                            "--capture NAME", "--format", "--plot", "--channel", "devices", "--normalize LUFS",
                            "--ceiling DBTP"})
        EXPECT_TRUE(r.has(opt)) << "the top-level help lacks " << opt << ":\n" << r.out;
}

TEST_F(DeckUx, RecordSaysWhatLandedWhereWithoutEngineDetails) {
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    // 48000 frames at 48000 Hz last one second, so a take placed at 0.5 s has to end at 1.5 s, the
    // 0:01.500 looked for below.
    write_wav16(p("take.wav"), 48000, 1, std::vector<int16_t>(48000, 1000));
    Result r = deck({"record", p("s"), "--track", "1", "--input", p("take.wav"), "--at", "0.5"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.has("into track 1 from 0:00.500 to 0:01.500")) << r.out;
    // The whole output is searched, so the word must not turn up in any other message of this
    // command either.
    EXPECT_FALSE(r.has("block")) << r.out;
}

TEST_F(DeckUx, InfoSaysTrackLoudnessIsDualMono) {
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    // The empty session comes first as the counterpart: the explanation must be absent without a
    // track and appear once one is loaded.
    Result r = deck({"info", p("s")});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_FALSE(r.has("dual mono")) << "no track, nothing to explain:\n" << r.out;
    std::vector<int16_t> tone(48000 * 3);
    // A step of 0.0576 radians per sample at 48000 Hz is 0.0576 * 48000 / 2π, about 440 Hz. The
    // amplitude of 8000 stays well inside the 16-bit range, and the steady tone gives the loudness
    // measurement something to work on.
    for (size_t k = 0; k < tone.size(); ++k) tone[k] = (int16_t)(8000 * std::sin(k * 0.0576));
    write_wav16(p("tone.wav"), 48000, 1, tone);
    ASSERT_EQ(deck({"load", p("s"), "--track", "2", p("tone.wav")}).code, 0);
    r = deck({"info", p("s")});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.has("measured as dual mono")) << r.out;
    EXPECT_TRUE(r.has("LUFS")) << r.out;
}

TEST_F(DeckUx, ParamsListSaysWhichAreSwitches) {
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    Result r = deck({"info", p("s"), "--params"});
    ASSERT_EQ(r.code, 0) << r.out;
    // Two switches and one whole-number parameter stand for the list. The last phrase may match
    // anywhere, so it does not tie the range 0 .. 3 to a particular parameter.
    EXPECT_TRUE(r.has("reverb switch (on or off)")) << r.out;
    EXPECT_TRUE(r.has("mute switch (on or off)")) << r.out;
    EXPECT_TRUE(r.has("(whole number, 0 .. 3)")) << r.out;
}

// ---------------------------------------------------------------------------
// `vexdeck devices`: what libasound knows, from a configuration of the
// test's own (ALSA_CONFIG_PATH lists only it).

struct DevicesCase {
    const char* name;
    // Text of an ALSA configuration, written to the scratch folder before the run; each case
    // therefore describes the complete set of devices that the command can find.
    const char* config;
    // Two spaces separate name and description, because holds() splits at the first such pair. An
    // empty list means that the "none known to ALSA" line is expected.
    std::vector<std::string> playback, capture;   // "NAME  DESC" lines
    // Looked for in the whole output and not per direction, so names and descriptions can both be
    // listed here.
    std::vector<std::string> absent;              // must appear nowhere
};

void PrintTo(const DevicesCase& c, std::ostream* os) { *os << c.name; }

class DeckDevices : public DeckUx, public ::testing::WithParamInterface<DevicesCase> {};

// The lines under one heading, up to the next heading.
std::vector<std::string> section(const std::string& out, const std::string& head) {
    // Device lines are those indented by two spaces; the first line that is not, or that has
    // nothing after the indent, ends the section. A missing heading gives an empty list, which
    // fails the count check in the test because that expects at least one line.
    std::vector<std::string> v;
    size_t at = out.find(head);
    if (at == std::string::npos) return v;
    std::istringstream in(out.substr(at));
    std::string line;
    // Drops the heading's own line, which is not indented and would end the loop at once.
    std::getline(in, line);
    while (std::getline(in, line) && line.size() > 2 && line.compare(0, 2, "  ") == 0) v.push_back(line);
    return v;
}

bool holds(const std::vector<std::string>& lines, const std::string& name_desc) {
    // "NAME  DESC": the name at the start, the description after it.
    size_t sp = name_desc.find("  ");
    // "studio  Studio monitors" splits into "studio" and "Studio monitors". Each expected string
    // must contain the two spaces, since the split relies on finding them.
    std::string name = name_desc.substr(0, sp), desc = name_desc.substr(sp + 2);
    // The name is matched at the start and the description at the end, leaving the padding between
    // them free, so column widths may change. The space after the name keeps "studio" from
    // matching a device called "studio2". The length test comes before the subtraction, which
    // would wrap around on a line shorter than the description.
    for (const auto& l : lines)
        if (l.compare(0, 2 + name.size() + 1, "  " + name + " ") == 0 &&
            l.size() >= desc.size() && l.compare(l.size() - desc.size(), desc.size(), desc) == 0)
            return true;
    return false;
}

TEST_P(DeckDevices, ListsNamesAndDescriptionsPerDirection) {
    const DevicesCase c = GetParam();
    spit(p("asound.conf"), c.config);
    // deck() puts the environment text into the shell command as it stands, so the path has to be
    // quoted here.
    Result r = deck({"devices"}, "ALSA_CONFIG_PATH=" + quote(p("asound.conf")));
    ASSERT_EQ(r.code, 0) << r.out;
    auto play = section(r.out, "playback devices"), cap = section(r.out, "capture devices");
    if (c.playback.empty()) {
        EXPECT_TRUE(holds(play, "none  known to ALSA")) << r.out;
    }
    if (c.capture.empty()) {
        EXPECT_TRUE(holds(cap, "none  known to ALSA")) << r.out;
    }
    for (const auto& d : c.playback) EXPECT_TRUE(holds(play, d)) << "no playback line '" << d << "':\n" << r.out;
    for (const auto& d : c.capture) EXPECT_TRUE(holds(cap, d)) << "no capture line '" << d << "':\n" << r.out;
    // The "none" line takes up a line itself, so an empty list still expects a count of 1. The
    // exact count also catches extra devices that the case does not name. size_t is spelled out
    // because the literal 1 is an int and std::max needs one type.
    EXPECT_EQ(play.size(), std::max<size_t>(1, c.playback.size())) << r.out;
    EXPECT_EQ(cap.size(), std::max<size_t>(1, c.capture.size())) << r.out;
    for (const auto& a : c.absent) EXPECT_FALSE(r.has(a)) << r.out;
}

// A hint without a direction is expected under both headings, while IOIDOutput or IOIDInput
// restricts a device to one. A device with no hint, or with show off, must stay out of the list.
// The commas in the last case check that neither name nor description is cut at one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeckDevices,
    ::testing::Values(
        DevicesCase{"nothing_defined", "pcm.plain { type null }\n", {}, {}, {"plain"}},
        DevicesCase{"hinted_devices_both_ways",
                    "pcm.studio { type null; hint { show on; description \"Studio monitors\" } }\n"
                    "pcm.hidden { type null; hint { show off; description \"Never shown\" } }\n"
                    "pcm.plain { type null }\n",
                    {"studio  Studio monitors"},
                    {"studio  Studio monitors"},
                    {"hidden", "Never shown", "plain"}},
        // Names with commas and a direction each, as sound cards list theirs.
        DevicesCase{"one_direction_each_with_commas",
                    "namehint.pcm [\n"
                    "  \"hw:CARD=Interface,DEV=0|DESCUSB Interface, Main Out|IOIDOutput\"\n"
                    "  \"plughw:CARD=Interface,DEV=1|DESCUSB Interface, Line In|IOIDInput\"\n"
                    "]\n",
                    {"hw:CARD=Interface,DEV=0  USB Interface, Main Out"},
                    {"plughw:CARD=Interface,DEV=1  USB Interface, Line In"},
                    {}}),
    [](const ::testing::TestParamInfo<DevicesCase>& i) { return std::string(i.param.name); });

TEST_F(DeckUx, DevicesWithoutUsableLibasoundSaysSo) {
#ifdef FAKE_ASOUND_DIR
    // A libasound.so.2 that lacks the device list calls comes first.
    Result r = deck({"devices"}, std::string("LD_LIBRARY_PATH=") + quote(FAKE_ASOUND_DIR));
    // Status 1 is the one these tests expect for a command that was understood but failed; wrong
    // usage gives 2.
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(r.has("vexdeck: devices: libasound.so.2 lacks the device list calls")) << r.out;
#else
    // Skipping keeps the report from counting this as passed when the build defines no
    // FAKE_ASOUND_DIR.
    GTEST_SKIP() << "no stand-in libasound in this build";
#endif
}

TEST_F(DeckUx, DevicesTakesNoArguments) {
    Result r = deck({"devices", "hw:0"});
    // An argument too many is a usage error with status 2, while asking for help is a success with
    // status 0.
    EXPECT_EQ(r.code, 2) << r.out;
    r = deck({"devices", "--help"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.has("usage: vexdeck devices")) << r.out;
}


// ---------------------------------------------------------------------------
// Output formats chosen by the extension: MP3, Ogg Vorbis and Opus where the
// installed libsndfile encodes them, beside WAV and FLAC.

struct FormatCase {
    // Without the dot: it is appended to "mix." for the output and also starts the test's name.
    const char* ext;
    // libsndfile's container type and sample encoding. Vorbis and Opus share the Ogg container, so
    // only sub tells them apart.
    int major, sub;
    // The two differ where the encoder cannot take the session's rate: MP3 from a 96000 Hz session
    // and Opus from a 44100 Hz one are both expected at 48000 Hz.
    int session_rate, file_rate;   // Opus and MP3 take only some rates
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.ext << "_" << c.session_rate; }

class DeckFormats : public DeckUx, public ::testing::WithParamInterface<FormatCase> {
protected:
    // A session with three seconds of a chord on track 1.
    void make_session(int rate) {
        // The ASSERT macros need a function returning void, and on failure they leave this helper,
        // not the test that called it.
        ASSERT_EQ(deck({"new", p("s"), "--rate", std::to_string(rate)}).code, 0);
        std::vector<int16_t> d((size_t)rate * 3);
        for (size_t k = 0; k < d.size(); ++k) {
            double t = (double)k / rate;
            // Each sine stays within ±1, so the sum stays within ±3 and the samples within ±18000.
            // That is below the 16-bit limit of 32767, so the chord cannot wrap in the cast.
            d[k] = (int16_t)(6000 * (std::sin(2 * M_PI * 220 * t) + std::sin(2 * M_PI * 277.2 * t) +
                                     std::sin(2 * M_PI * 329.6 * t)));
        }
        write_wav16(p("chord.wav"), rate, 1, d);
        ASSERT_EQ(deck({"load", p("s"), "--track", "1", p("chord.wav")}).code, 0);
    }
};

// Root mean square over the samples of both channels together, summed in double so that small
// squares are not lost in a long file. An empty Sound gives 0 instead of dividing by zero.
double rms(const Sound& s) {
    double e = 0;
    for (float x : s.f) e += (double)x * x;
    return s.f.empty() ? 0 : std::sqrt(e / s.f.size());
}

TEST_P(DeckFormats, EncodedMixKeepsLengthLevelAndShape) {
    const FormatCase c = GetParam();
    SF_INFO probe{};
    probe.samplerate = c.file_rate;
    probe.channels = 2;
    probe.format = c.major | c.sub;
    // Asks the libsndfile this test runs with and expects vexdeck to find the same encoders; the
    // answer decides which of the two outcomes below is required.
    const bool can = sf_format_check(&probe) != 0;
    make_session(c.session_rate);
    const std::string out = p(std::string("mix.") + c.ext);
    Result r = deck({"render", p("s"), "-o", out});
    // A format that cannot be encoded must be refused with a message and leave no output file.
    // That is the full check for such a case, so the test ends here as passed.
    if (!can) {
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(r.has("the installed libsndfile cannot write")) << r.out;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "a file was left under the asked name";
        return;
    }
    ASSERT_EQ(r.code, 0) << r.out;
    // Nothing partial is left beside the mix.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) EXPECT_EQ(std::string(e->d_name).find(".part"), std::string::npos) << e->d_name;
        closedir(d);
    }
    // A changed rate must be announced: the 96000 Hz MP3 case looks for "encoded at 48000 Hz".
    if (c.file_rate != c.session_rate) {
        EXPECT_TRUE(r.has("encoded at " + std::to_string(c.file_rate) + " Hz")) << r.out;
    }
    // The same session as a float WAV serves as the reference, free of lossy coding and of
    // rounding to whole-number samples.
    ASSERT_EQ(deck({"render", p("s"), "-o", p("ref.wav"), "--bits", "float"}).code, 0);
    Sound ref = read_sound(p("ref.wav")), got = read_sound(out);
    ASSERT_EQ(got.channels, 2);
    // libsndfile packs type and subtype into one integer, so each is masked out before it is
    // compared.
    EXPECT_EQ(got.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(got.format & SF_FORMAT_SUBMASK, c.sub);
    EXPECT_EQ(got.rate, c.file_rate);
    // The same length in time (the decoder skips the encoder's delay).
    const double ref_s = (double)ref.frames() / ref.rate, got_s = (double)got.frames() / got.rate;
    // Seconds and not frames, because a 96000 Hz reference has twice the frames of its 48000 Hz
    // MP3. The tolerance of 0.002 s is 96 frames at 48000 Hz.
    EXPECT_NEAR(got_s, ref_s, 0.002) << "seconds";
    // The same level within half a decibel.
    EXPECT_NEAR(20 * std::log10(rms(got) / rms(ref)), 0.0, 0.5);
    // The same waveform, frame for frame, where the rate is unchanged.
    if (got.rate == ref.rate && got.frames() == ref.frames()) {
        // Normalised correlation: 1 for the same shape, near 0 for unrelated signals, -1 for an
        // inverted one. It ignores gain, which is why the level is checked separately. Frames are
        // paired by index, so a shift in time lowers it too: 1 ms turns the 220 Hz tone by about
        // 79 degrees.
        double xy = 0, xx = 0, yy = 0;
        for (size_t k = 0; k < ref.f.size(); ++k) {
            xy += (double)ref.f[k] * got.f[k];
            xx += (double)ref.f[k] * ref.f[k];
            yy += (double)got.f[k] * got.f[k];
        }
        EXPECT_GT(xy / std::sqrt(xx * yy), 0.98) << "the decoded mix does not follow the mix";
    }
}

// The FLAC row expects 24-bit samples although the render is given no --bits option.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeckFormats,
    ::testing::Values(FormatCase{"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, 48000, 48000},
                      FormatCase{"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, 44100, 44100},
                      FormatCase{"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, 96000, 48000},
                      FormatCase{"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, 48000, 48000},
                      FormatCase{"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, 44100, 44100},
                      FormatCase{"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, 48000, 48000},
                      FormatCase{"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, 44100, 48000},
                      FormatCase{"flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_24, 44100, 44100}),
    [](const ::testing::TestParamInfo<FormatCase>& i) {
        // The extension alone would repeat, as mp3 has three rows; with the session rate the names
        // become mp3_48000, mp3_44100 and mp3_96000.
        return std::string(i.param.ext) + "_" + std::to_string(i.param.session_rate);
    });

TEST_F(DeckUx, UnknownOutputTypeNamesTheOnesThatWork) {
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    write_wav16(p("a.wav"), 48000, 1, std::vector<int16_t>(48000, 3000));
    ASSERT_EQ(deck({"load", p("s"), "--track", "1", p("a.wav")}).code, 0);
    // Another audio type, no extension, a known extension that is not the last one, and a dot that
    // belongs to the folder. The folder dir.wav is never created, yet the complaint must be about
    // the file type.
    for (const char* name : {"mix.aiff", "mix", "mix.mp3.txt", "dir.wav/mix"}) {
        Result r = deck({"render", p("s"), "-o", p(name)});
        EXPECT_EQ(r.code, 1) << name << ": " << r.out;
        EXPECT_TRUE(r.has("unknown file type (use .wav, .flac")) << name << ": " << r.out;
    }
    // Here the extension is known but the sample format does not fit it; the same --bits float is
    // accepted for a .wav in DeckFormats.
    Result r = deck({"render", p("s"), "-o", p("mix.flac"), "--bits", "float"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(r.has("FLAC holds no float samples")) << r.out;
}

}  // namespace
