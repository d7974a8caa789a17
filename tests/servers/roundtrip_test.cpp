// The deck's round-trip measurement on made-up recordings: a delayed copy of
// the test sequence, whole or fractional, inverted, in noise, beside an echo,
// or nothing at all.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "roundtrip.h"

namespace {

// x delayed by d frames (any fraction) through a windowed-sinc interpolator,
// times gain, added into y.
void add_delayed(std::vector<float>& y, const std::vector<float>& x, double d, double gain) {
    const int half = 32;
    for (size_t i = 0; i < y.size(); ++i) {
        const double p = (double)i - d;  // where in x this output frame reads
        const long c = (long)std::floor(p);
        double acc = 0;
        for (long k = c - half + 1; k <= c + half; ++k) {
            if (k < 0 || k >= (long)x.size()) continue;
            const double t = p - (double)k;
            const double sinc = t == 0 ? 1 : std::sin(M_PI * t) / (M_PI * t);
            const double w = 0.5 + 0.5 * std::cos(M_PI * t / half);
            acc += x[(size_t)k] * sinc * w;
        }
        y[i] += (float)(acc * gain);
    }
}

}  // namespace

TEST(RoundTrip, FindsTheDelayToAFractionOfAFrame) {
    const std::vector<float> seq = mls_signal(12);  // 4095 frames
    std::vector<float> played(500 + seq.size(), 0.0f);
    for (size_t i = 0; i < seq.size(); ++i) played[500 + i] = 0.25f * seq[i];
    struct Case {
        const char* what;
        double delay, gain, echo_at, echo_gain, noise;
        bool ambiguous;
    } cases[] = {
        {"whole frames", 1234, 0.5, 0, 0, 0, false},
        {"a fraction", 1234.4, 0.5, 0, 0, 0, false},
        {"another fraction", 77.75, 0.5, 0, 0, 0, false},
        {"inverted", 2000.3, -0.5, 0, 0, 0, false},
        {"quiet, in noise 6 dB louder", 900.6, 0.05, 0, 0, 0.025, false},
        {"an echo a fifth as strong", 1500.2, 0.5, 2600, 0.1, 0, false},
        {"two paths almost alike", 1500, 0.5, 2600, 0.45, 0, true},
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> heard(played.size() + 6000, 0.0f);
        add_delayed(heard, played, c.delay, c.gain);
        if (c.echo_gain != 0) add_delayed(heard, played, c.echo_at, c.echo_gain);
        if (c.noise != 0)
            for (float& h : heard) h += c.noise * nd(rng);
        const RoundTrip r = find_round_trip(played, heard, 5000);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.psr < kMinPsr, c.ambiguous) << "peak to side lobe " << r.psr;
        if (c.ambiguous) continue;
        EXPECT_NEAR(r.frames, c.delay, 0.1);
        EXPECT_EQ(r.inverted, c.gain < 0);
        EXPECT_GE(r.level, kSilent);
    }
}

TEST(RoundTrip, NothingHeardIsSilence) {
    const std::vector<float> played = mls_signal(10);
    const std::vector<float> heard(played.size() * 3, 0.0f);
    const RoundTrip r = find_round_trip(played, heard, 1000);
    EXPECT_LT(r.level, kSilent);
    // Neither input may be empty or the lag range null.
    EXPECT_FALSE(find_round_trip({}, heard, 1000).found);
    EXPECT_FALSE(find_round_trip(played, {}, 1000).found);
    EXPECT_FALSE(find_round_trip(played, heard, 0).found);
}

TEST(RoundTrip, SequenceIsMaximumLength) {
    // A maximum-length sequence of order k has period 2^k - 1, one more +1
    // than -1, and a flat circular autocorrelation (-1 off the peak).
    for (int order : {5, 10, 15}) {
        const std::vector<float> s = mls_signal(order);
        ASSERT_EQ(s.size(), (size_t)((1 << order) - 1));
        double sum = 0;
        for (float v : s) sum += v;
        EXPECT_EQ(sum, 1.0);
        for (size_t lag : {(size_t)1, (size_t)3, s.size() / 2}) {
            double a = 0;
            for (size_t i = 0; i < s.size(); ++i) a += s[i] * s[(i + lag) % s.size()];
            EXPECT_EQ(a, -1.0) << "order " << order << " lag " << lag;
        }
    }
}
