// The effects processor through its public interface: chunking, master
// stage, argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "test_support.h"
#include "vexdsp.h"

using ts::noise;

// Feeds small stereo buffers to fx_process, which works in place, and checks the samples it leaves
// behind. Parameters come from ts::fx_defaults with at most the master gain changed, so the
// expected values depend on that last gain and the knee at 0.8. Each processor keeps its own state
// between calls, and each test creates its own.
TEST(Fx, CreateRejectsRatesBelow160) {
    EXPECT_EQ(fx_create(159), nullptr);
    EXPECT_EQ(fx_create(0), nullptr);
    EXPECT_EQ(fx_create(-44100), nullptr);
    FX* f = fx_create(160);
    EXPECT_NE(f, nullptr);
    fx_destroy(f);
    fx_destroy(nullptr);
}

TEST(Fx, MasterStageKnee) {
    FX* f = fx_create(44100);
    ASSERT_NE(f, nullptr);
    std::vector<float> p = ts::fx_defaults();
    // Expected output for an input of 2.0: the excess over 0.8, scaled by 0.2, gives (2.0 - 0.8) /
    // 0.2 = 6 for the tanh.
    const float knee = 0.8f + 0.2f * std::tanh(6.0f);
    struct Case {
        float in, out;
    } cases[] = {{0.8f, 0.8f}, {-0.8f, -0.8f}, {0.5f, 0.5f}, {2.0f, knee}, {-2.0f, -knee}};
    for (const Case& c : cases) {
        float L = c.in, R = c.in;
        fx_process(f, &L, &R, 1, p.data());
        EXPECT_FLOAT_EQ(L, c.out) << c.in;
        EXPECT_FLOAT_EQ(R, c.out) << c.in;
    }
    EXPECT_NEAR(knee, 0.9999975f, 1e-7f);
    // A master gain of 0 silences; 0.5 halves below the knee.
    p[P_MASTER] = 0.5f;
    float L = 0.6f, R = -0.6f;
    fx_process(f, &L, &R, 1, p.data());
    EXPECT_FLOAT_EQ(L, 0.3f);
    EXPECT_FLOAT_EQ(R, -0.3f);
    fx_destroy(f);
}

TEST(Fx, NonPositiveCountTouchesNothing) {
    FX* f = fx_create(44100);
    ASSERT_NE(f, nullptr);
    std::vector<float> p = ts::fx_defaults();
    // With this gain a processed frame would come out as zero, so values that survive prove that
    // nothing was written.
    p[P_MASTER] = 0.0f;
    float L[4] = {1, 2, 3, 4}, R[4] = {5, 6, 7, 8};
    fx_process(f, L, R, 0, p.data());
    fx_process(f, L, R, -5, p.data());
    EXPECT_EQ(L[3], 4.0f);
    EXPECT_EQ(R[0], 5.0f);
    fx_process(nullptr, L, R, 4, p.data());
    fx_process(f, nullptr, R, 4, p.data());
    fx_process(f, L, R, 4, nullptr);
    EXPECT_EQ(L[0], 1.0f);
    fx_destroy(f);
}

TEST(Fx, BlockOf1500EqualsCallsOf1024And476) {
    std::vector<float> p = ts::fx_defaults();
    p[P_MASTER] = 1.7f;  // drives part of the signal into the knee
    std::vector<float> L = noise(1500, 1, 0.9f), R = noise(1500, 2, 0.9f);
    // Copied before the first call, because processing overwrites L and R.
    std::vector<float> L2 = L, R2 = R;
    FX* a = fx_create(44100);
    FX* b = fx_create(44100);
    fx_process(a, L.data(), R.data(), 1500, p.data());
    fx_process(b, L2.data(), R2.data(), 1024, p.data());
    fx_process(b, L2.data() + 1024, R2.data() + 1024, 476, p.data());
    // Compares bits, not values within a tolerance: state carried across the 1024 boundary must
    // match exactly.
    EXPECT_EQ(0, std::memcmp(L.data(), L2.data(), L.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(R.data(), R2.data(), R.size() * sizeof(float)));
    fx_destroy(a);
    fx_destroy(b);
}

TEST(Fx, NonFiniteMasterDoesNotCrash) {
    FX* f = fx_create(8000);
    std::vector<float> p = ts::fx_defaults();
    for (float m : {NAN, INFINITY, -INFINITY, 1e30f}) {
        p[P_MASTER] = m;
        std::vector<float> L = noise(300, 3, 0.5f), R = noise(300, 4, 0.5f);
        fx_process(f, L.data(), R.data(), 300, p.data());
        for (float x : L) {
            // A NaN fails every comparison, so the bound is applied to finite samples only.
            if (std::isfinite(x)) {
                EXPECT_LE(std::fabs(x), 1.0f);
            }
        }
    }
    fx_destroy(f);
}
