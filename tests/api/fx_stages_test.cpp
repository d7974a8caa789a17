// The four effects stages through the public interface: drive, bit
// reduction and downsampling; filter responses and type changes; delay and
// reverb impulses; switching without clicks; chunking; hostile parameters;
// the engine's idle logic around effect tails; the floating-point mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fx_proc.h"
#include "vexdsp.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define HAVE_MXCSR 1
#else
#define HAVE_MXCSR 0
#endif

namespace {

using Vec = std::vector<float>;

const double PI = 3.14159265358979323846;

using Proc = ts::FxProc;
using ts::noise;
using ts::sine;

// Largest step between neighbouring samples from frame `from` on.
float max_step(const Vec& x, size_t from = 1) {
    float m = 0.0f;
    for (size_t i = from < 1 ? 1 : from; i < x.size(); i++) m = std::fmax(m, std::fabs(x[i] - x[i - 1]));
    return m;
}

// Indices and values of the non-zero samples.
std::vector<std::pair<int, float>> nonzero(const Vec& x) {
    std::vector<std::pair<int, float>> r;
    for (size_t i = 0; i < x.size(); i++)
        if (x[i] != 0.0f) r.push_back({(int)i, x[i]});
    return r;
}

}  // namespace

// ---------------------------------------------------------------- drive

TEST(FxDrive, NeutralSettingsPassTheSignalOnceFadedIn) {
    Proc a(8000);
    a.p[P_DRVON] = 1;
    a.p[P_DRIVE] = 0.001f;  // the saturation test is strictly greater
    a.silence(200);         // 10 ms is 80 frames
    Vec L = noise(512, 1, 0.7f), R = noise(512, 2, 0.7f);
    Vec L0 = L, R0 = R;
    a.run(L, R);
    EXPECT_EQ(L, L0);
    EXPECT_EQ(R, R0);
}

TEST(FxDrive, SaturationWithLevelCompensation) {
    for (float d : {0.25f, 0.5f, 1.0f, 3.0f}) {
        Proc a(8000);
        a.p[P_DRVON] = 1;
        a.p[P_DRIVE] = d;
        a.silence(200);
        Vec L(64, 0.1f), R(64, -0.3f);
        a.run(L, R);
        float g = d * 30.0f * d + 1.0f, c = 0.6f / g + 0.4f;
        EXPECT_FLOAT_EQ(L[63], tanhf(g * 0.1f) * c) << d;
        EXPECT_FLOAT_EQ(R[63], tanhf(g * -0.3f) * c) << d;
    }
    // Small signals are amplified by 0.6 + 0.4 g: 4 at drive 0.5.
    Proc a(8000);
    a.p[P_DRVON] = 1;
    a.p[P_DRIVE] = 0.5f;
    a.silence(200);
    Vec L(8, 1e-4f), R(8, 0.0f);
    a.run(L, R);
    EXPECT_NEAR(L[7] / 1e-4f, 4.0f, 1e-3f);
}

TEST(FxDrive, BitReductionRoundsHalvesAwayFromZero) {
    struct Case {
        float bits, in, out;
    } cases[] = {
        {1, 0.49f, 0.0f},     {1, 0.5f, 1.0f},         {1, -0.5f, -1.0f},
        {1, 1.2f, 1.0f},      {2, 1.3f, 1.5f},         // not clipped first
        {8, 0.3f, 38.0f / 128}, {8, -0.3f, -38.0f / 128},
        {8, 1.0f / 256, 1.0f / 128}, {8, -1.0f / 256, -1.0f / 128},
        {15, 0.3f, 4915.0f / 16384}, {15.9f, 0.3f, 4915.0f / 16384},
        {16, 0.3f, 0.3f},     {0, 0.3f, 0.3f},         {0.9f, 0.3f, 0.3f},
        {-3, 0.3f, 0.3f},     {NAN, 0.3f, 0.3f},       {1e30f, 0.3f, 0.3f},
        {-INFINITY, 0.3f, 0.3f},
    };
    for (const Case& c : cases) {
        Proc a(8000);
        a.p[P_DRVON] = 1;
        a.p[P_BITS] = c.bits;
        a.p[P_MASTER] = 0.5f;  // keeps values up to 1.6 below the knee
        a.silence(200);
        Vec L(16, c.in), R(16, -c.in);
        a.run(L, R);
        // Fully faded in, the blend returns the processed copy up to rounding.
        EXPECT_FLOAT_EQ(L[15], c.out * 0.5f) << "bits " << c.bits << " in " << c.in;
        EXPECT_FLOAT_EQ(R[15], -c.out * 0.5f) << "bits " << c.bits << " in " << c.in;
    }
}

TEST(FxDrive, DownsamplerHoldsAcrossChunks) {
    Proc a(8000);
    a.p[P_DRVON] = 1;
    a.silence(200);  // faded in with the downsampler idle: its count is 0
    a.p[P_DS] = 4;
    Vec L(10), R(10);
    for (int i = 0; i < 10; i++) {
        L[(size_t)i] = 0.01f * (float)(i + 1);
        R[(size_t)i] = -L[(size_t)i];
    }
    Vec in = L;
    a.run(L, R);
    const int src[10] = {0, 0, 0, 0, 4, 4, 4, 4, 8, 8};
    for (int i = 0; i < 10; i++) {
        EXPECT_FLOAT_EQ(L[(size_t)i], in[(size_t)src[i]]) << i;
        EXPECT_FLOAT_EQ(R[(size_t)i], -in[(size_t)src[i]]) << i;
    }
    // The count ended at 2: the next chunk repeats frame 8 twice more.
    Vec L2 = {0.5f, 0.6f, 0.7f, 0.71f, 0.72f, 0.73f, 0.74f}, R2 = L2;
    a.run(L2, R2);
    const float want[7] = {in[8], in[8], 0.7f, 0.7f, 0.7f, 0.7f, 0.74f};
    for (int i = 0; i < 7; i++) EXPECT_FLOAT_EQ(L2[(size_t)i], want[i]) << i;
}

TEST(FxDrive, DownsamplingFactors) {
    struct Case {
        float ds;
        int hold;  // frames each captured frame is held; 0 = held for good
    } cases[] = {{1.9f, 1}, {2, 2}, {3.7f, 3}, {1, 1}, {-5, 1},
                 {NAN, 1},  {1e30f, 0}, {INFINITY, 0}};
    for (const Case& c : cases) {
        Proc a(8000);
        a.p[P_DRVON] = 1;
        a.silence(200);
        a.p[P_DS] = c.ds;
        Vec L = noise(300, 5, 0.5f), R = noise(300, 6, 0.5f);
        Vec in = L;
        a.run(L, R, 100);
        for (int i = 0; i < 300; i++) {
            int s = c.hold ? i - i % c.hold : 0;
            ASSERT_FLOAT_EQ(L[(size_t)i], in[(size_t)s]) << "ds " << c.ds << " frame " << i;
        }
    }
}

// ---------------------------------------------------------------- filter

namespace {

// |H| at hz of the biquad the filter stage builds, in double precision.
double biquad_gain(int type, double fc, double reso, double sr, double hz) {
    double Q = 0.707 * std::pow(2.0, 4.5 * reso);
    double w0 = 2.0 * PI * fc / sr, c = std::cos(w0), s = std::sin(w0);
    double al = s / (2.0 * Q), G = std::sqrt(0.707 / Q);
    double b0, b1, b2;
    if (type == 1) {
        b0 = b2 = (1 - c) * 0.5 * G;
        b1 = (1 - c) * G;
    } else if (type == 2) {
        b0 = b2 = (1 + c) * 0.5 * G;
        b1 = -(1 + c) * G;
    } else {
        b0 = al, b1 = 0, b2 = -al;
    }
    double a0 = 1 + al, a1 = -2 * c, a2 = 1 - al;
    double w = 2.0 * PI * hz / sr;
    // Evaluate on the unit circle: z^-1 = e^{-jw}.
    double nr = b0 + b1 * std::cos(w) + b2 * std::cos(2 * w);
    double ni = -b1 * std::sin(w) - b2 * std::sin(2 * w);
    double dr = a0 + a1 * std::cos(w) + a2 * std::cos(2 * w);
    double di = -a1 * std::sin(w) - a2 * std::sin(2 * w);
    return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

// Gain of the fully engaged filter for a sine at hz (a constant for 0 Hz),
// measured over one second after one second of settling.
double measured_gain(int sr, float type, float fc, float reso, int hz) {
    Proc a(sr);
    a.p[P_FLTON] = 1;
    a.p[P_FTYPE] = type;
    a.p[P_CUTOFF] = fc;
    a.p[P_RESO] = reso;
    const float amp = 0.1f;
    Vec L = hz ? sine(2 * sr, hz, sr, amp) : Vec((size_t)(2 * sr), amp), R = L;
    a.run(L, R);
    double sc = 0, ss = 0;
    for (int i = sr; i < 2 * sr; i++) {
        double w = 2.0 * PI * hz * i / sr;
        sc += L[(size_t)i] * std::cos(w);
        ss += L[(size_t)i] * std::sin(w);
    }
    double k = hz ? 2.0 : 1.0;  // a whole number of periods fits the second
    return k * std::sqrt(sc * sc + ss * ss) / sr / amp;
}

}  // namespace

TEST(FxFilter, MagnitudeMatchesTheAnalyticBiquad) {
    const int sr = 8000;
    const float fc = 1000;
    for (float type : {1.0f, 2.0f, 3.0f, -1.0f, 7.0f}) {
        for (float reso : {0.0f, 0.5f}) {
            for (int hz : {0, 250, 1000, 3600, 3950}) {
                double want = biquad_gain((int)type, fc, reso, sr, hz);
                double got = measured_gain(sr, type, fc, reso, hz);
                EXPECT_NEAR(got, want, 2e-3 + 2e-3 * want)
                    << "type " << type << " reso " << reso << " at " << hz << " Hz";
            }
        }
    }
    // The cookbook landmarks: unity DC gain for the low-pass at reso 0,
    // Q*G at the cutoff, 0 dB peak for the band-pass.
    EXPECT_NEAR(measured_gain(sr, 1, fc, 0, 0), 1.0, 1e-4);
    EXPECT_NEAR(measured_gain(sr, 3, fc, 0.5f, 1000), 1.0, 2e-3);
    const double q = 0.707 * std::pow(2.0, 2.25);  // reso 0.5
    EXPECT_NEAR(measured_gain(sr, 2, fc, 0.5f, 1000), q * std::sqrt(0.707 / q), 3e-3);
}

TEST(FxFilter, CutoffIsClamped) {
    struct Case {
        int sr;
        float cut, same_as;
    } cases[] = {{8000, 10, 20},          {8000, -1e30f, 20},
                 {48000, 30000, 21600},   {8000, INFINITY, 3600},
                 {44100, 19845, 25000}};
    for (const Case& c : cases) {
        Vec out[2];
        for (int k = 0; k < 2; k++) {
            Proc a(c.sr);
            a.p[P_FLTON] = 1;
            a.p[P_FTYPE] = 1;
            a.p[P_RESO] = 0.3f;
            a.p[P_CUTOFF] = k ? c.same_as : c.cut;
            Vec L = noise(3000, 7, 0.3f), R = noise(3000, 8, 0.3f);
            a.run(L, R);
            out[k] = L;
        }
        EXPECT_EQ(out[0], out[1]) << c.cut << " Hz at " << c.sr;
    }
}

TEST(FxFilter, TypeMinusOneIsABandPassLikeThree) {
    // Fresh processor: -1 must compute band-pass coefficients, not run the
    // all-zero ones of a processor that has never filtered.
    Vec out[2];
    const float types[2] = {-1, 3};
    for (int k = 0; k < 2; k++) {
        Proc a(8000);
        a.p[P_FLTON] = 1;
        a.p[P_FTYPE] = types[k];
        a.p[P_CUTOFF] = 800;
        Vec L = noise(4000, 9, 0.3f), R = noise(4000, 10, 0.3f);
        a.run(L, R);
        out[k] = L;
    }
    EXPECT_EQ(out[0], out[1]);
    double e = 0;
    for (size_t i = 2000; i < 4000; i++) e += out[0][i] * out[0][i];
    EXPECT_GT(e, 1.0);  // not silent

    // From a running low-pass: -1 must replace its coefficients.
    for (int k = 0; k < 2; k++) {
        Proc a(8000);
        a.p[P_FLTON] = 1;
        a.p[P_FTYPE] = 1;
        a.p[P_CUTOFF] = 800;
        Vec L = noise(2000, 11, 0.3f), R = L;
        a.run(L, R);
        a.p[P_FTYPE] = types[k];
        L = noise(4000, 12, 0.3f), R = L;
        a.run(L, R);
        out[k] = L;
    }
    EXPECT_EQ(out[0], out[1]);
    EXPECT_NEAR(measured_gain(8000, -1, 800, 0, 0), 0.0, 1e-4);  // band-pass: no DC
    EXPECT_NEAR(measured_gain(8000, -1, 800, 0, 800), 1.0, 2e-3);
}

TEST(FxFilter, TypeZeroOrSwitchOffLeavesTheSignal) {
    Proc a(8000);
    a.p[P_FLTON] = 1;
    a.p[P_FTYPE] = 0;
    Vec L = noise(1000, 13, 0.5f), R = noise(1000, 14, 0.5f), L0 = L;
    a.run(L, R);
    EXPECT_EQ(L, L0);
    // A running low-pass set to type 0 fades out within 20 ms, then passes.
    a.p[P_FTYPE] = 1;
    a.p[P_CUTOFF] = 300;
    L = noise(1000, 15, 0.5f);
    R = L;
    a.run(L, R);
    a.p[P_FTYPE] = 0;
    L = noise(1000, 16, 0.5f);
    R = L0 = L;
    a.run(L, R, 100);
    EXPECT_NE(L[0], L0[0]);
    EXPECT_TRUE(std::equal(L.begin() + 300, L.end(), L0.begin() + 300));
}

// ---------------------------------------------------------------- delay

namespace {

void delay_params(Proc& a, float time, float fb, float tone, float ping) {
    a.p[P_DLYON] = 1;
    a.p[P_DTIME] = time;
    a.p[P_DFB] = fb;
    a.p[P_DTONE] = tone;
    a.p[P_DPING] = ping;
    a.p[P_DMIX] = 1;
}

}  // namespace

TEST(FxDelay, EchoOfAnImpulse) {
    Proc a(44100);
    delay_params(a, 0.25f, 0, 1, 0);
    a.silence(2048);  // 30 ms for the input gain and the wet level
    Vec L, R;
    a.impulse(30000, 0.5f, L, R);
    auto l = nonzero(L);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], std::make_pair(0, 0.5f));
    EXPECT_EQ(l[1], std::make_pair(11025, 0.5f));
    EXPECT_TRUE(nonzero(R).empty());
}

TEST(FxDelay, PingPongAlternates) {
    Proc a(44100);
    delay_params(a, 0.25f, 0.5f, 1, 1);
    a.silence(2048);
    Vec L, R;
    a.impulse(40000, 0.5f, L, R);
    auto l = nonzero(L), r = nonzero(R);
    ASSERT_EQ(l.size(), 3u);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(l[0], std::make_pair(0, 0.5f));
    EXPECT_EQ(l[1], std::make_pair(11025, 0.25f));  // the mono sum, halved
    EXPECT_EQ(r[0], std::make_pair(22050, 0.125f));
    EXPECT_EQ(l[2], std::make_pair(33075, 0.0625f));
}

TEST(FxDelay, TimeIsClamped) {
    struct Case {
        float seconds;
        int frames;
    } cases[] = {{0, 16},       {0.001f, 16},   {-2, 16},       {1.0f, 8000},
                 {40, 262140},  {1e30f, 262140}, {INFINITY, 262140},
                 {-INFINITY, 16}, {NAN, 16}};
    for (const Case& c : cases) {
        Proc a(8000);
        delay_params(a, c.seconds, 0, 1, 0);
        a.silence(1024);
        Vec L, R;
        a.impulse(c.frames + 100, 0.5f, L, R, 1024);
        auto l = nonzero(L);
        ASSERT_EQ(l.size(), 2u) << c.seconds;
        EXPECT_EQ(l[1], std::make_pair(c.frames, 0.5f)) << c.seconds;
    }
}

TEST(FxDelay, FeedbackAndTone) {
    struct Case {
        float fb, tone;
        float first, second;  // first sample of the first and second echo
    } cases[] = {
        {1.2f, 1, 0.5f, 0.95f * 0.5f},   // capped at 0.95
        {0.95f, 1, 0.5f, 0.95f * 0.5f},
        {-0.5f, 1, 0.5f, -0.25f},        // no lower bound
        {0, 0, 0.5f * (1 - 0.85f), 0},   // darkest: c = 0.85
        {0, 0.5f, 0.5f * (1 - 0.425f), 0},
    };
    for (const Case& c : cases) {
        Proc a(8000);
        delay_params(a, 0.01f, c.fb, c.tone, 0);  // 80 frames
        a.silence(1024);
        Vec L, R;
        a.impulse(200, 0.5f, L, R);
        EXPECT_FLOAT_EQ(L[80], c.first) << c.fb << " " << c.tone;
        if (c.tone == 1) {
            EXPECT_EQ(L[79], 0.0f);
            EXPECT_EQ(L[81], 0.0f);
            EXPECT_FLOAT_EQ(L[160], c.second) << c.fb;
        }
    }
}

TEST(FxDelay, StoppedTailForgetsItsEchoes) {
    // A 30 s echo is still on its way when the 21 s limit stops the
    // switched-off delay: switching on again must not bring it back.
    Proc a(1000);
    delay_params(a, 30, 0, 1, 0);
    a.silence(100);
    Vec L, R;
    a.impulse(100, 0.5f, L, R, 100);
    a.p[P_DLYON] = 0;
    a.silence(22000, 100);
    a.p[P_DLYON] = 1;
    a.impulse(9000, 0.0f, L, R, 100);
    EXPECT_TRUE(nonzero(L).empty());
    // Without the stop the echo would have been there.
    Proc b(1000);
    delay_params(b, 30, 0, 1, 0);
    b.silence(100);
    b.impulse(30100, 0.5f, L, R, 100);
    EXPECT_EQ(nonzero(L).back(), std::make_pair(30000, 0.5f));
}

// ---------------------------------------------------------------- reverb

TEST(FxReverb, FirstOutputOfAnImpulse) {
    Proc a(44100);
    a.p[P_REVON] = 1;
    a.p[P_VMIX] = 1;
    a.silence(4096);  // 80 ms for the input gain
    Vec L, R;
    a.impulse(2048, 0.5f, L, R);
    auto l = nonzero(L), r = nonzero(R);
    ASSERT_GE(l.size(), 2u);
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(l[0], std::make_pair(0, 0.5f));
    EXPECT_EQ(l[1].first, 1116);
    EXPECT_FLOAT_EQ(l[1].second, 0.0225f);
    EXPECT_EQ(r[0].first, 1139);
    EXPECT_FLOAT_EQ(r[0].second, 0.0225f);
}

TEST(FxReverb, LineLengthsFollowTheRate) {
    // At 48000 Hz the first combs are 1214 (left) and 1239 (right) long.
    Proc a(48000);
    a.p[P_REVON] = 1;
    a.p[P_VMIX] = 1;
    a.silence(8192);
    Vec L, R;
    a.impulse(2048, 0.5f, L, R);
    EXPECT_EQ(nonzero(L)[1].first, 1214);
    EXPECT_EQ(nonzero(R)[0].first, 1239);
}

TEST(FxSends, ZeroWetLevelAddsNothingButKeepsRunning) {
    for (int stage : {P_DLYON, P_REVON}) {
        Proc a(8000);
        a.p[stage] = 1;
        a.p[P_DTIME] = 0.05f;
        a.p[P_VSIZE] = 0.5f;
        Vec L = noise(4000, 17, 0.5f), R = noise(4000, 18, 0.5f), L0 = L;
        a.run(L, R);
        EXPECT_EQ(L, L0) << stage;
        // The sends were fed all along: raising the level brings out the
        // tail of what came before.
        a.p[P_DMIX] = a.p[P_VMIX] = 1;
        L.assign(800, 0.0f);
        R = L;
        a.run(L, R);
        EXPECT_FALSE(nonzero(L).empty()) << stage;
    }
}

// ---------------------------------------------------------------- switching

namespace {

struct Change {
    int block;  // applied before this block
    int index;
    float value;
};

// Runs a steady 50 Hz sine at 44100 Hz in 256-frame blocks through a
// processor with the given base parameters and changes; returns the output.
// At this rate every fade spans several blocks.
Vec run_changes(const Vec& base, const std::vector<Change>& changes, int blocks) {
    const int sr = 44100, block = 256;
    Proc a(sr);
    a.p = base;
    Vec L = sine(blocks * block, 50, sr, 0.3f), R = L;
    for (int b = 0; b < blocks; b++) {
        for (const Change& c : changes)
            if (c.block == b) a.p[(size_t)c.index] = c.value;
        fx_process(a.f, L.data() + b * block, R.data() + b * block, block, a.p.data());
    }
    return L;
}

}  // namespace

TEST(FxSwitching, NoClicksWhileSwitching) {
    struct Scenario {
        const char* name;
        std::vector<std::pair<int, float>> base;
        std::vector<Change> changes;
        // Parameter sets whose steady output bounds the allowed step.
        std::vector<std::vector<std::pair<int, float>>> steady;
    };
    const int B = 860, SETTLED = 200;  // 860 blocks: 5 s
    std::vector<Scenario> scenarios = {
        {"drive", {{P_DRIVE, 0.5f}},
         {{50, P_DRVON, 1}, {200, P_DRVON, 0}, {201, P_DRVON, 1}, {350, P_DRVON, 0}},
         {{{P_DRVON, 1}}}},
        {"bits and downsampling", {{P_BITS, 6}, {P_DS, 2}},
         {{50, P_DRVON, 1}, {200, P_DRVON, 0}},
         {{{P_DRVON, 1}}}},
        {"filter", {{P_FTYPE, 2}, {P_CUTOFF, 120}, {P_RESO, 0.6f}},
         {{50, P_FLTON, 1}, {200, P_FLTON, 0}, {201, P_FLTON, 1}, {400, P_FLTON, 0}},
         {{{P_FLTON, 1}}}},
        // The low-pass passes the sine and the others nearly remove it: a
        // type engaged from cleared state while audible would jump.
        {"filter types", {{P_FLTON, 1}, {P_FTYPE, 1}, {P_CUTOFF, 2000}, {P_RESO, 0.3f}},
         {{100, P_FTYPE, 2}, {250, P_FTYPE, 1}, {400, P_FTYPE, -1}, {550, P_FTYPE, 0}},
         {{{P_FTYPE, 2}}, {{P_FTYPE, -1}}}},
        {"delay and its tail stop",
         {{P_DTIME, 0.11f}, {P_DFB, 0.5f}, {P_DMIX, 0.6f}, {P_DTONE, 0.3f}},
         {{50, P_DLYON, 1}, {200, P_DLYON, 0}, {201, P_DLYON, 1}, {300, P_DLYON, 0}},
         {{{P_DLYON, 1}}}},
        {"ping-pong delay", {{P_DTIME, 0.07f}, {P_DFB, 0.7f}, {P_DMIX, 0.5f}, {P_DPING, 1}},
         {{50, P_DLYON, 1}, {300, P_DLYON, 0}},
         {{{P_DLYON, 1}}}},
        {"reverb and its tail stop", {{P_VSIZE, 0.5f}, {P_VDAMP, 0.5f}, {P_VMIX, 0.7f}},
         {{50, P_REVON, 1}, {200, P_REVON, 0}, {201, P_REVON, 1}, {300, P_REVON, 0}},
         {{{P_REVON, 1}}}},
    };
    for (const Scenario& s : scenarios) {
        Vec base = ts::fx_defaults();
        for (auto& kv : s.base) base[(size_t)kv.first] = kv.second;
        Vec out = run_changes(base, s.changes, B);
        Vec dry = run_changes(ts::fx_defaults(), {}, B);
        float bound =
            std::fmax(max_step(dry), max_step(run_changes(base, {}, B), SETTLED * 256));
        for (const auto& st : s.steady) {
            Vec p = base;
            for (auto& kv : st) p[(size_t)kv.first] = kv.second;
            bound = std::fmax(bound, max_step(run_changes(p, {}, B), SETTLED * 256));
        }
        EXPECT_LE(max_step(out), bound * 1.25f) << s.name;
        // The tails have stopped by the end: the sine passes untouched.
        EXPECT_TRUE(std::equal(out.end() - 256, out.end(), dry.end() - 256)) << s.name;
    }
}

// ---------------------------------------------------------------- chunking

TEST(FxChain, LongBlocksEqualTheirChunks) {
    Vec p = ts::fx_defaults();
    p[P_DRVON] = p[P_FLTON] = p[P_DLYON] = p[P_REVON] = 1;
    p[P_DRIVE] = 0.4f;
    p[P_BITS] = 10;
    p[P_DS] = 3;
    p[P_FTYPE] = 3;
    p[P_CUTOFF] = 900;
    p[P_RESO] = 0.3f;
    p[P_DTIME] = 0.02f;
    p[P_DFB] = 0.6f;
    p[P_DPING] = 1;
    p[P_DMIX] = 0.5f;
    p[P_VSIZE] = 0.8f;
    p[P_VMIX] = 0.4f;
    FX* a = fx_create(8000);
    FX* b = fx_create(8000);
    for (int round = 0; round < 6; round++) {
        if (round == 3) {  // every stage fading out
            p[P_DRVON] = p[P_FLTON] = p[P_DLYON] = p[P_REVON] = 0;
        }
        Vec L = noise(1500, 20 + round, 0.6f), R = noise(1500, 40 + round, 0.6f);
        Vec L2 = L, R2 = R;
        fx_process(a, L.data(), R.data(), 1500, p.data());
        fx_process(b, L2.data(), R2.data(), 1024, p.data());
        fx_process(b, L2.data() + 1024, R2.data() + 1024, 476, p.data());
        ASSERT_EQ(0, std::memcmp(L.data(), L2.data(), L.size() * sizeof(float))) << round;
        ASSERT_EQ(0, std::memcmp(R.data(), R2.data(), R.size() * sizeof(float))) << round;
    }
    fx_destroy(a);
    fx_destroy(b);
}

TEST(FxChain, MasterStageOnLongBlocks) {
    // Blocks mixing samples below and beyond the knee, at several gains.
    for (float gain : {1.0f, 1.7f, 0.3f, -2.0f}) {
        FX* f = fx_create(8000);
        Vec p = ts::fx_defaults();
        p[P_MASTER] = gain;
        Vec L = noise(1001, 70, 1.2f), R = noise(1001, 71, 0.5f);
        Vec L0 = L, R0 = R;
        fx_process(f, L.data(), R.data(), 1001, p.data());
        for (size_t i = 0; i < L.size(); i++) {
            for (int c = 0; c < 2; c++) {
                float x = (c ? R0 : L0)[i] * gain, a = std::fabs(x);
                float want = a > 0.8f ? std::copysign(0.8f + 0.2f * tanhf((a - 0.8f) / 0.2f), x) : x;
                ASSERT_FLOAT_EQ((c ? R : L)[i], want) << "gain " << gain << " frame " << i;
            }
        }
        fx_destroy(f);
    }
}

// ---------------------------------------------------------------- hostile values

TEST(FxChain, NonFiniteAndHugeParametersAreSafe) {
    const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 3e9f, -3e9f};
    for (int idx = 0; idx < P_COUNT; idx++) {
        for (float v : bad) {
            Proc a(8000);
            a.p[P_DRVON] = a.p[P_FLTON] = a.p[P_DLYON] = a.p[P_REVON] = 1;
            a.p[P_FTYPE] = 2;
            a.p[P_DTIME] = 0.05f;
            a.p[P_DS] = 2;
            a.p[P_BITS] = 12;
            a.p[P_VMIX] = a.p[P_DMIX] = 0.3f;
            Vec good = a.p;
            a.p[(size_t)idx] = v;
            Vec L = noise(3000, 50, 0.5f), R = noise(3000, 51, 0.5f);
            a.run(L, R, 1000);
            a.p = good;
            L = noise(3000, 52, 0.5f);
            R = noise(3000, 53, 0.5f);
            a.run(L, R, 1000);
        }
    }
}

TEST(FxChain, FilterAndDelayRecoverFromNonFiniteParameters) {
    struct Case {
        int stage, idx;
        float v;
    } cases[] = {
        {P_FLTON, P_CUTOFF, NAN}, {P_FLTON, P_RESO, NAN}, {P_FLTON, P_RESO, -INFINITY},
        {P_FLTON, P_RESO, INFINITY}, {P_FLTON, P_CUTOFF, -INFINITY},
        {P_DLYON, P_DTIME, NAN},  {P_DLYON, P_DTIME, INFINITY},
    };
    for (const Case& c : cases) {
        Proc a(8000);
        a.p[(size_t)c.stage] = 1;
        a.p[P_FTYPE] = 1;
        a.p[P_CUTOFF] = 700;
        a.p[P_RESO] = 0.4f;
        a.p[P_DTIME] = 0.01f;
        a.p[P_DFB] = 0.5f;
        a.p[P_DMIX] = 0.5f;
        Vec good = a.p;
        Vec L = noise(2048, 60, 0.5f), R = noise(2048, 61, 0.5f);
        a.run(L, R, 1024);
        a.p[(size_t)c.idx] = c.v;
        L = noise(1024, 62, 0.5f);
        R = noise(1024, 63, 0.5f);
        a.run(L, R, 1024);
        a.p = good;
        // One chunk to recover, and the filter's state to forget.
        a.silence(2048);
        L = noise(4096, 64, 0.5f);
        R = noise(4096, 65, 0.5f);
        a.run(L, R, 1024);
        for (float x : L) ASSERT_TRUE(std::isfinite(x)) << c.idx << " = " << c.v;
        for (float x : R) ASSERT_TRUE(std::isfinite(x)) << c.idx << " = " << c.v;
    }
}

// ---------------------------------------------------------------- engine

namespace {

const float FX_IDLE_V = 1.01f / 32767.0f;

bool idle_block(const Vec& out) {
    for (size_t i = 0; i < out.size() / 2; i++) {
        float want = (i & 1) ? -FX_IDLE_V : FX_IDLE_V;
        if (out[2 * i] != want || out[2 * i + 1] != want) return false;
    }
    return true;
}

}  // namespace

TEST(FxEngine, SwitchedOffTailKeepsTheEngineAwakeUntilItStops) {
    // 1000 Hz, 64-frame blocks: 0.064 s a block; wet levels 0 give a tail
    // time of 0.5 s, so 8 quiet blocks put the engine to sleep.
    struct Case {
        const char* name;
        int stage;
        float dtime;
        int first_idle;  // counted from the block that sees the switch off
    } cases[] = {
        // Silent for more than 0.2 + 0.3 s: stops in off-block 8, idle 8 later.
        {"delay 0.2 s", P_DLYON, 0.2f, 16},
        // More than 1.3 s: 21 blocks.
        {"delay 1 s", P_DLYON, 1.0f, 29},
        // Input gain 0 from off-block 2, then more than 0.4 s: block 8.
        {"reverb", P_REVON, 0.0f, 16},
    };
    for (const Case& c : cases) {
        Eng* g = eng_create(1000, 64);
        ASSERT_NE(g, nullptr);
        Vec p = ts::fx_defaults();
        p[(size_t)c.stage] = 1;
        p[P_DTIME] = c.dtime;
        eng_set_fx(g, p.data());
        Vec out(128);
        for (int b = 0; b < 3; b++) {
            eng_render(g, out.data());
            ASSERT_FALSE(idle_block(out));
        }
        p[(size_t)c.stage] = 0;
        eng_set_fx(g, p.data());
        int first = 0;
        for (int b = 1; b <= 100 && !first; b++) {
            eng_render(g, out.data());
            if (idle_block(out)) first = b;
        }
        EXPECT_EQ(first, c.first_idle) << c.name;
        eng_render(g, out.data());
        EXPECT_TRUE(idle_block(out)) << c.name;
    }
}

// ---------------------------------------------------------------- fp mode

#if HAVE_MXCSR
TEST(FxFloatMode, SubnormalsFlushInsideAndTheCallersModeIsKept) {
    const unsigned before = _mm_getcsr();
    _mm_setcsr(before & ~0x8040u);  // the host runs with gradual underflow
    // Compare the control bits only: the status flags (bits 0-5) are set by
    // any arithmetic, the test's own included.
    auto mode = [] { return _mm_getcsr() & ~0x3Fu; };
    const unsigned host = mode();
    FX* f = fx_create(8000);
    Vec p = ts::fx_defaults();
    // A result in the subnormal range is flushed (FTZ) ...
    p[P_MASTER] = 1e-20f;
    float L = 1e-20f, R = -1e-20f;
    fx_process(f, &L, &R, 1, p.data());
    EXPECT_EQ(L, 0.0f);
    EXPECT_EQ(R, 0.0f);
    // ... and a subnormal input reads as zero (DAZ).
    p[P_MASTER] = 1;
    L = 1e-40f;
    R = -1e-40f;
    fx_process(f, &L, &R, 1, p.data());
    EXPECT_EQ(L, 0.0f);
    EXPECT_EQ(R, 0.0f);
    EXPECT_EQ(mode(), host);
    volatile float tiny = 1e-20f;
    EXPECT_GT(tiny * tiny, 0.0f);  // still gradual underflow out here
    fx_destroy(f);

    Eng* g = eng_create(8000, 64);
    ASSERT_NE(g, nullptr);
    Vec out(128);
    eng_render(g, out.data());
    EXPECT_EQ(mode(), host);
    _mm_setcsr(before);
}
#endif
