// The render's levels as a mastering engineer checks them: the true peak
// reported and warned about above -1 dBTP, and --normalize bringing the mix
// to a loudness without letting its true peak past the ceiling. The files
// written are measured with libebur128.
#include "run_deck.h"

#include <dirent.h>
#include <ebur128.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

using namespace deckrun;

namespace {

struct Level {
    double lufs = -HUGE_VAL, tp_db = -HUGE_VAL;
};

Level measure(const std::string& path) {
    Level lv;
    Sound s = read_sound(path);
    if (s.frames() == 0) return lv;
    ebur128_state* st = ebur128_init((unsigned)s.channels, (unsigned long)s.rate,
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, s.f.data(), (size_t)s.frames());
    ebur128_loudness_global(st, &lv.lufs);
    double tp = 0;
    for (int c = 0; c < s.channels; ++c) {
        double v = 0;
        ebur128_true_peak(st, (unsigned)c, &v);
        tp = std::max(tp, v);
    }
    ebur128_destroy(&st);
    if (tp > 0) lv.tp_db = 20 * std::log10(tp);
    return lv;
}

// Track material, 16-bit mono at 48 kHz, three seconds.
enum class Material { Hot, QuietTone, Spiky, Silence };

std::vector<int16_t> material(Material m) {
    const int rate = 48000, n = 3 * rate;
    std::vector<int16_t> d(n, 0);
    for (int k = 0; k < n; ++k) {
        double v = 0;
        switch (m) {
            // A quarter-rate sine 45 degrees off the samples: its peaks lie
            // 3 dB above every sample.
            case Material::Hot: v = 0.84 * std::sin(M_PI / 2 * k + M_PI / 4) / std::sin(M_PI / 4) *
                                    std::sin(M_PI / 4); break;
            case Material::QuietTone: v = 0.1 * std::sin(2 * M_PI * 1000.0 * k / rate); break;
            // A quiet tone with one loud click: loudness low, peak high.
            case Material::Spiky:
                v = 0.03 * std::sin(2 * M_PI * 440.0 * k / rate) + (k == rate ? 0.95 : k == rate + 1 ? -0.95 : 0);
                break;
            case Material::Silence: v = 0; break;
        }
        d[(size_t)k] = (int16_t)std::lrint(v * 32767);
    }
    return d;
}

struct LevelCase {
    const char* name;
    Material material;
    std::vector<std::string> args;   // after -o OUT
    const char* ext;
    const char* says;                // in the output, or ""
    bool warns;                      // the true-peak warning
    double lufs;                     // the file's loudness (NAN: not checked)
    double lufs_tol;
    double tp_max;                   // the file's true peak at most (dBTP; NAN: not checked)
    double tp_min;                   // ... and at least
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class DeckLevels : public Scratch, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(DeckLevels, TruePeakAndNormalize) {
    const LevelCase c = GetParam();
    if (std::string(c.ext) == "mp3") {
        SF_INFO probe{};
        probe.samplerate = 48000;
        probe.channels = 2;
        probe.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        if (!sf_format_check(&probe)) GTEST_SKIP() << "this libsndfile writes no MP3";
    }
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    write_wav16(p("in.wav"), 48000, 1, material(c.material));
    ASSERT_EQ(deck({"load", p("s"), "--track", "1", p("in.wav")}).code, 0);
    // Full volume: the hot material then reaches the output clip's knee.
    ASSERT_EQ(deck({"set", p("s"), "--tape", "track1.volume=1.2"}).code, 0);
    mkdir(p("out").c_str(), 0755);
    const std::string out = p("out/mix.") + c.ext;
    std::vector<std::string> args = {"render", p("s"), "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = deck(args);
    ASSERT_EQ(r.code, 0) << r.out;
    if (*c.says) {
        EXPECT_TRUE(r.has(c.says)) << r.out;
    }
    EXPECT_EQ(r.has("warning: the true peak"), c.warns) << r.out;
    Level lv = measure(out);
    if (!std::isnan(c.lufs)) {
        EXPECT_NEAR(lv.lufs, c.lufs, c.lufs_tol) << r.out;
    }
    if (!std::isnan(c.tp_max)) {
        EXPECT_LE(lv.tp_db, c.tp_max) << r.out;
    }
    if (!std::isnan(c.tp_min)) {
        EXPECT_GE(lv.tp_db, c.tp_min) << r.out;
    }
    // The figure printed is the file's (within the last digit printed).
    char tp[32];
    snprintf(tp, sizeof tp, "true peak %+.1f dBTP", lv.tp_db);
    if (std::string(c.ext) != "mp3" && std::isfinite(lv.tp_db)) {
        EXPECT_TRUE(r.has(tp) || std::fabs(lv.tp_db * 10 - std::round(lv.tp_db * 10)) > 0.45)
            << "expected '" << tp << "' in:\n" << r.out;
    }
    // Nothing but the mix is left beside it (the kept mix is gone).
    std::set<std::string> names;
    if (DIR* d = opendir(p("out").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, std::set<std::string>{std::string("mix.") + c.ext});
}

const double X = NAN;

INSTANTIATE_TEST_SUITE_P(
    Cases, DeckLevels,
    ::testing::Values(
        // The fault: the samples say -2.9 dBFS, the true peak is above 0.
        LevelCase{"hot_is_flagged", Material::Hot, {}, "wav", "peak -2.9 dBFS, true peak +0.2 dBTP", true, X, 0,
                  0.3, 0.0},
        LevelCase{"quiet_is_not", Material::QuietTone, {}, "wav", "", false, X, 0, -15, X},
        LevelCase{"quiet_to_minus_14", Material::QuietTone, {"--normalize", "-14"}, "wav", "to -14.0 LUFS",
                  false, -14, 0.05, -1.0, X},
        LevelCase{"quiet_to_minus_23", Material::QuietTone, {"--normalize", "-23"}, "flac", "to -23.0 LUFS",
                  false, -23, 0.05, -1.0, X},
        LevelCase{"hot_down_to_minus_14", Material::Hot, {"--normalize", "-14"}, "wav", "gain -17.4 dB", false,
                  -14, 0.05, -1.0, X},
        // Loudness -14 would need the click above the ceiling: the gain
        // stops at -1 dBTP and says so.
        LevelCase{"spiky_held_by_ceiling", Material::Spiky, {"--normalize", "-14"}, "wav",
                  "held by the true-peak ceiling of -1.0 dBTP (-14.0 LUFS asked)", false, X, 0, -0.99, -1.1},
        LevelCase{"spiky_16_bit", Material::Spiky, {"--normalize", "-14", "--bits", "16"}, "wav",
                  "held by the true-peak ceiling of -1.0 dBTP", false, X, 0, -0.99, -1.1},
        LevelCase{"spiky_lower_ceiling", Material::Spiky, {"--normalize", "-14", "--ceiling", "-3"}, "wav",
                  "held by the true-peak ceiling of -3.0 dBTP", false, X, 0, -2.99, -3.1},
        LevelCase{"float_file", Material::QuietTone, {"--normalize", "-18", "--bits", "float"}, "wav",
                  "to -18.0 LUFS", false, -18, 0.02, -1.0, X},
        LevelCase{"mp3", Material::QuietTone, {"--normalize", "-16"}, "mp3", "to -16.0 LUFS", false, -16, 0.3,
                  X, X},
        LevelCase{"silence", Material::Silence, {"--normalize", "-14"}, "wav",
                  "the mix is silent: nothing to normalize", false, X, 0, X, X}),
    [](const ::testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

TEST_F(Scratch, NormalizeOptionsAreChecked) {
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    write_wav16(p("in.wav"), 48000, 1, material(Material::QuietTone));
    ASSERT_EQ(deck({"load", p("s"), "--track", "1", p("in.wav")}).code, 0);
    struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--normalize", "loud"}, "--normalize: 'loud' is not a level in LUFS"},
        {{"--normalize", "3"}, "--normalize: '3' is not a level in LUFS from -70 to 0"},
        {{"--normalize", "-14", "--ceiling", "1"}, "--ceiling: '1' is not a level in dBTP"},
        {{"--ceiling", "-2"}, "--ceiling goes with --normalize"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", p("s"), "-o", p("x.wav")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = deck(args);
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_TRUE(r.has(c.says)) << r.out;
        EXPECT_NE(access(p("x.wav").c_str(), F_OK), 0);
    }
}

}  // namespace
