// The deck's true-peak meter against libebur128's true-peak mode, whose
// interpolator it shares: the same figure on signals whose peaks fall
// between samples, at every oversampling the rate calls for, whatever the
// chunks the signal comes in.
#include <gtest/gtest.h>
#include <ebur128.h>

#include "truepeak.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

double db(double v) { return 20 * std::log10(v); }

double reference(const std::vector<float>& x, int channels, int rate) {
    ebur128_state* st = ebur128_init((unsigned)channels, (unsigned long)rate, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, x.data(), x.size() / channels);
    double m = 0;
    for (int c = 0; c < channels; ++c) {
        double v = 0;
        ebur128_true_peak(st, (unsigned)c, &v);
        m = std::max(m, v);
    }
    ebur128_destroy(&st);
    return m;
}

double ours(const std::vector<float>& x, int channels, int rate, int64_t step) {
    TruePeak t = true_peak_open(channels, rate);
    const int64_t frames = (int64_t)x.size() / channels;
    for (int64_t at = 0; at < frames; at += step)
        true_peak_add(t, x.data() + at * channels, std::min(step, frames - at));
    return true_peak_value(t);
}

struct Signal {
    const char* name;
    int channels, rate;
    std::vector<float> (*make)(int channels, int rate);
};

// A sine at a quarter of the rate, off the samples by phase: its peaks fall
// a quarter, a half or three quarters of the way between two samples (at
// 45 degrees every sample sits 3 dB below the peak).
std::vector<float> quarter_sine_at(int channels, int rate, double phase) {
    std::vector<float> x((size_t)rate / 2 * channels);
    for (size_t k = 0; k < x.size() / channels; ++k)
        for (int c = 0; c < channels; ++c)
            x[k * channels + c] = (float)(0.9 * std::sin(M_PI / 2 * k + phase + c * 0.3));
    return x;
}
std::vector<float> quarter_sine(int channels, int rate) { return quarter_sine_at(channels, rate, M_PI / 4); }
std::vector<float> quarter_sine_early(int channels, int rate) {
    return quarter_sine_at(channels, rate, 3 * M_PI / 8);
}
std::vector<float> quarter_sine_late(int channels, int rate) { return quarter_sine_at(channels, rate, M_PI / 8); }

// A hot mix: a loud chord driven into a hard clip, full of overs between
// samples.
std::vector<float> clipped_chord(int channels, int rate) {
    std::vector<float> x((size_t)rate * channels);
    for (size_t k = 0; k < x.size() / channels; ++k) {
        double t = (double)k / rate;
        for (int c = 0; c < channels; ++c) {
            double v = 1.6 * (std::sin(2 * M_PI * 997 * t) + 0.7 * std::sin(2 * M_PI * 5003 * t + c) +
                              0.5 * std::sin(2 * M_PI * 11017 * t));
            x[k * channels + c] = (float)std::max(-0.99, std::min(0.99, v));
        }
    }
    return x;
}

std::vector<float> noise(int channels, int rate) {
    std::vector<float> x((size_t)rate / 3 * channels);
    uint32_t s = 12345;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        v = (float)((int32_t)s / 2147483648.0 * 0.5);
    }
    return x;
}

// A single spike in silence, the filter's own response.
std::vector<float> click(int channels, int rate) {
    std::vector<float> x((size_t)rate / 10 * channels, 0.0f);
    x[(x.size() / channels / 2) * channels] = 0.8f;
    x[(x.size() / channels / 2 + 1) * channels] = -0.8f;
    return x;
}

void PrintTo(const Signal& s, std::ostream* os) { *os << s.name; }

class TruePeakMatch : public ::testing::TestWithParam<Signal> {};

TEST_P(TruePeakMatch, SameAsLibebur128InAnyChunks) {
    const Signal s = GetParam();
    std::vector<float> x = s.make(s.channels, s.rate);
    const double want = reference(x, s.channels, s.rate);
    ASSERT_GT(want, 0);
    for (int64_t step : {int64_t(1), int64_t(7), int64_t(512), int64_t(513), int64_t(100000)}) {
        double got = ours(x, s.channels, s.rate, step);
        EXPECT_NEAR(db(got), db(want), 0.001) << s.name << " in chunks of " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TruePeakMatch,
    ::testing::Values(Signal{"quarter_sine_48k_stereo", 2, 48000, quarter_sine},
                      Signal{"quarter_sine_early_48k_mono", 1, 48000, quarter_sine_early},
                      Signal{"quarter_sine_late_48k_mono", 1, 48000, quarter_sine_late},
                      Signal{"quarter_sine_44k1_mono", 1, 44100, quarter_sine},
                      Signal{"quarter_sine_96k_stereo", 2, 96000, quarter_sine},
                      Signal{"quarter_sine_192k_stereo", 2, 192000, quarter_sine},
                      Signal{"clipped_chord_48k_stereo", 2, 48000, clipped_chord},
                      Signal{"clipped_chord_88k2_stereo", 2, 88200, clipped_chord},
                      Signal{"noise_48k_stereo", 2, 48000, noise},
                      Signal{"click_48k_stereo", 2, 48000, click},
                      Signal{"click_96k_mono", 1, 96000, click}),
    [](const ::testing::TestParamInfo<Signal>& i) { return std::string(i.param.name); });

TEST(TruePeak, FindsThePeakBetweenSamples) {
    // 0.9 peak, samples at 0.9 / sqrt(2): 3 dB between them.
    std::vector<float> x = quarter_sine(1, 48000);
    float sp = 0;
    for (float v : x) sp = std::max(sp, std::fabs(v));
    double tp = ours(x, 1, 48000, 4096);
    EXPECT_NEAR(db(sp), db(0.9 / std::sqrt(2.0)), 0.01);
    EXPECT_NEAR(db(tp), db(0.9), 0.15);
    // At 192 kHz there is no oversampling: the sample peak.
    EXPECT_EQ(ours(x, 1, 192000, 4096), (double)sp);
}

TEST(TruePeak, SilenceAndShortInput) {
    std::vector<float> z(1000, 0.0f);
    EXPECT_EQ(ours(z, 2, 48000, 333), 0.0);
    // Fewer frames than the filter's length still count as samples.
    std::vector<float> three = {0.0f, 0.0f, 0.5f, -0.25f, 0.0f, 0.0f};
    EXPECT_GE(ours(three, 2, 48000, 1), 0.5);
}

}  // namespace
