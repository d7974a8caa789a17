// The exported sample playback kernel voice_render.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "vexdsp.h"

namespace {

// A literal rendering of the kernel for valid arguments (0 <= s, *pos >= 0,
// inc >= 0), kept simple so that the library's faster kernel can be checked
// against it bit for bit.
int reference_render(const float* d, int s, int e, double* pos, double inc, int loop,
                     int reverse, float e0, float e1, float amp, float gl, float gr,
                     float* L, float* R, int n) {
    // The region is the half-open range [s, e), and positions are offsets into it, so offset 0 is
    // d[s] when playing forwards.
    int len = e - s;
    // Interpolation needs two neighbouring samples, so a shorter region counts as ended before the
    // position or the buffers are touched.
    if (len < 2) return 1;
    double p0 = *pos;
    // With n = 0 the loop below never runs, and the test here avoids dividing by zero.
    float step = n > 0 ? (e1 - e0) / (float)n : 0.0f;
    for (int k = 0; k < n; k++) {
        // Each frame's position comes from the block's start by one multiplication. Adding inc
        // frame by frame would round differently and break the bit for bit comparison.
        double x = p0 + (double)k * inc;
        int i0, i1;
        if (loop) {
            x = std::fmod(x, (double)len);
            if (x < 0) x += len;
            i0 = (int)std::trunc(x);
            // When looping, the last sample is blended with the first: with len = 100 and x =
            // 99.5, i0 is 99 and i1 is 0.
            i1 = i0 + 1 >= len ? 0 : i0 + 1;
        } else {
            // One-way playback ends at len - 1 rather than len, because i0 + 1 must still lie
            // inside the region.
            if (x >= len - 1) {
                *pos = p0 + (double)n * inc;
                // The position has already moved by the whole block, even though the frames from k
                // on were not written.
                return 1;
            }
            i0 = (int)std::trunc(x);
            i1 = i0 + 1;
        }
        float fr = (float)(x - std::floor(x));
        // Reverse mirrors the offset and leaves the position counting upwards: for s = 10 and e =
        // 20, offsets 0 and 1 read d[19] and d[18].
        int a = reverse ? e - 1 - i0 : s + i0;
        int b = reverse ? e - 1 - i1 : s + i1;
        float v = d[a] + (d[b] - d[a]) * fr;
        // Using k + 1 makes the last frame land on e1 and the first one a step past e0, so a
        // following block that starts from e1 does not repeat a value. The order of the float
        // multiplications matters for the exact comparison.
        float y = (e0 + step * (float)(k + 1)) * v * amp;
        // Output is added to what the buffers hold, so several voices can be mixed into the same
        // pair.
        L[k] += gl * y;
        R[k] += gr * y;
    }
    double p = p0 + (double)n * inc;
    // Reducing once per block brings the stored position back below len, however many times the
    // loop wrapped.
    if (loop) p = std::fmod(p, (double)len);
    *pos = p;
    return 0;
}

// Sample i of the test data is 1000 + i, so an output names its sources.
std::vector<float> ramp_data(int count) {
    std::vector<float> d(count);
    // These values and the halves between them are exact in float, which lets the tests compare
    // with EXPECT_EQ.
    for (int i = 0; i < count; i++) d[i] = 1000.0f + (float)i;
    return d;
}

// Comparing bytes tells 0.0 from -0.0 and accepts identical NaNs, neither of which == does.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(VoiceRender, OneWayEndsWhenThePositionPassesTheLastSample) {
    std::vector<float> d = ramp_data(110);
    // Non-zero starting values show that the kernel adds to the buffers instead of overwriting
    // them.
    std::vector<float> L(4, 0.5f), R(4, -0.5f);
    double pos = 97.5;
    int r = voice_render(d.data(), 5, 105, &pos, 1.0, 0, 0, 1, 1, 1, 1, 1, L.data(),
                         R.data(), 4);
    EXPECT_EQ(r, 1);
    // 97.5 + 4 * 1.0: all four frames count although only two were rendered.
    EXPECT_EQ(pos, 101.5);
    EXPECT_EQ(L[0], 0.5f + 1102.5f);  // halfway between d[102] and d[103]
    EXPECT_EQ(L[1], 0.5f + 1103.5f);  // d[103] .. d[104], the region's last
    EXPECT_EQ(L[2], 0.5f);            // x = 99.5 ends the voice
    EXPECT_EQ(L[3], 0.5f);
    EXPECT_EQ(R[1], -0.5f + 1103.5f);
    EXPECT_EQ(R[2], -0.5f);
}

TEST(VoiceRender, LoopWrapsFromTheLastSampleToTheFirst) {
    std::vector<float> d = ramp_data(110);
    std::vector<float> L(2, 0.0f), R(2, 0.0f);
    double pos = 99.5;
    int r = voice_render(d.data(), 5, 105, &pos, 1.0, 1, 0, 1, 1, 1, 1, 1, L.data(),
                         R.data(), 2);
    EXPECT_EQ(r, 0);
    // 99.5 + 2 * 1.0 = 101.5, reduced by the region's length of 100.
    EXPECT_EQ(pos, 1.5);
    EXPECT_EQ(L[0], (1104.0f + 1005.0f) * 0.5f);  // d[s+99] .. d[s+0]
    EXPECT_EQ(L[1], 1005.5f);                     // d[s+0] .. d[s+1]
}

TEST(VoiceRender, ReverseStartsAtTheRegionsLastSample) {
    std::vector<float> d = ramp_data(30);
    // Three frames from offset 0 stay clear of the region's other end, so one-way and looping must
    // agree.
    for (int loop = 0; loop < 2; loop++) {
        std::vector<float> L(3, 0.0f), R(3, 0.0f);
        double pos = 0.0;
        int r = voice_render(d.data(), 10, 20, &pos, 1.0, loop, 1, 1, 1, 1, 1, 1, L.data(),
                             R.data(), 3);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(pos, 3.0);
        EXPECT_EQ(L[0], 1019.0f);
        EXPECT_EQ(L[1], 1018.0f);
        EXPECT_EQ(L[2], 1017.0f);
    }
    // Reverse looping wraps from d[s] back to d[e-1].
    std::vector<float> L(2, 0.0f), R(2, 0.0f);
    // Offset 9 maps to d[20 - 1 - 9] = d[10], and its successor wraps to offset 0, which is d[19].
    double pos = 9.5;
    voice_render(d.data(), 10, 20, &pos, 1.0, 1, 1, 1, 1, 1, 1, 1, L.data(), R.data(), 2);
    EXPECT_EQ(L[0], (1010.0f + 1019.0f) * 0.5f);
    EXPECT_EQ(L[1], 1018.5f);
}

TEST(VoiceRender, EnvelopeRampsAcrossTheBlockWithGains) {
    // With a constant source of 1, interpolation changes nothing and the output is just envelope
    // times gains.
    std::vector<float> d(8, 1.0f);
    std::vector<float> L(4, 0.0f), R(4, 0.0f);
    double pos = 0.0;
    voice_render(d.data(), 0, 8, &pos, 1.0, 1, 0, 0.0f, 1.0f, 2.0f, 0.5f, 3.0f, L.data(),
                 R.data(), 4);
    const float env[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(L[k], env[k] * 2.0f * 0.5f) << k;
        EXPECT_EQ(R[k], env[k] * 2.0f * 3.0f) << k;
    }
}

TEST(VoiceRender, ZeroFramesWriteNothingAndOnlyReduceThePosition) {
    std::vector<float> d = ramp_data(100);
    float L[1] = {7.0f}, R[1] = {8.0f};
    struct Case {
        int loop, n;
        double pos, want;
    } cases[] = {
        {0, 0, 250.0, 250.0},  // one-way past its end: nothing happens at n = 0
        {1, 0, 250.0, 50.0},   // looping: reduced by the region's length
        {0, -3, 10.0, 10.0},   // negative counts behave as 0
        {1, -3, 250.0, 50.0},
    };
    for (const Case& c : cases) {
        double pos = c.pos;
        EXPECT_EQ(voice_render(d.data(), 0, 100, &pos, 1.0, c.loop, 0, 1, 1, 1, 1, 1, L, R,
                               c.n),
                  0);
        // Taken at face value, a count of -3 would move the one-way position from 10.0 back to
        // 7.0.
        EXPECT_EQ(pos, c.want) << "loop " << c.loop << " n " << c.n;
        EXPECT_EQ(L[0], 7.0f);
        EXPECT_EQ(R[0], 8.0f);
    }
}

TEST(VoiceRender, SilentGainsLeaveTheBuffersExactly) {
    std::vector<float> d = ramp_data(64);
    std::vector<float> L(16), R(16);
    for (int i = 0; i < 16; i++) {
        L[i] = 0.1f * (float)i - 0.7f;
        // Values this small would be changed by even a tiny stray addition.
        R[i] = 1e-30f * (float)(i + 1);
    }
    std::vector<float> L0 = L, R0 = R;
    double pos = 3.25;
    voice_render(d.data(), 0, 64, &pos, 1.5, 1, 0, 0.3f, 0.9f, 1.0f, 0.0f, 0.0f, L.data(),
                 R.data(), 16);
    EXPECT_EQ(L, L0);
    EXPECT_EQ(R, R0);
    // Silence still advances the position. It reaches 27.25, short of the length 64, so no wrap is
    // involved.
    EXPECT_EQ(pos, 3.25 + 16 * 1.5);
}

TEST(VoiceRender, RegionsShorterThanTwoSamplesHaveEnded) {
    std::vector<float> d = ramp_data(10);
    float L[2] = {1, 2}, R[2] = {3, 4};
    // With s = 5 these give lengths of 1, 0, -1 and -105.
    const int ends[] = {6, 5, 4, -100};
    for (int e : ends) {
        double pos = 0.5;
        EXPECT_EQ(voice_render(d.data(), 5, e, &pos, 1.0, 1, 0, 1, 1, 1, 1, 1, L, R, 2), 1);
        EXPECT_EQ(pos, 0.5);
        EXPECT_EQ(L[0], 1.0f);
        EXPECT_EQ(R[1], 4.0f);
    }
}

TEST(VoiceRender, NullPointersEndTheVoiceWithoutTouchingAnything) {
    std::vector<float> d = ramp_data(10);
    float L[2] = {1, 2}, R[2] = {3, 4};
    double pos = 0.5;
    EXPECT_EQ(voice_render(nullptr, 0, 10, &pos, 1, 0, 0, 1, 1, 1, 1, 1, L, R, 2), 1);
    EXPECT_EQ(voice_render(d.data(), 0, 10, nullptr, 1, 0, 0, 1, 1, 1, 1, 1, L, R, 2), 1);
    EXPECT_EQ(voice_render(d.data(), 0, 10, &pos, 1, 0, 0, 1, 1, 1, 1, 1, nullptr, R, 2), 1);
    // L is valid here, so its unchanged first sample below shows that both outputs are checked
    // before either is written.
    EXPECT_EQ(voice_render(d.data(), 0, 10, &pos, 1, 0, 0, 1, 1, 1, 1, 1, L, nullptr, 2), 1);
    EXPECT_EQ(pos, 0.5);
    EXPECT_EQ(L[0], 1.0f);
    EXPECT_EQ(R[0], 3.0f);
}

// Whatever the position, increment and envelope, the kernel reads only the
// region and writes only n frames. The region sits between NaN guards, so a
// stray read turns a finite output into NaN; the output buffers carry
// sentinels past n. Under AddressSanitizer exact-size buffers catch the rest.
TEST(VoiceRender, HostileArgumentsStayInsideTheRegionAndTheBlock) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double positions[] = {0.0,   -0.5,    -1.0,   -7.25,    -1e9, -1e300, 1e300,
                                5e15,  9.5e18,  -9.5e18, 4.0,     9.0,  9.999999, inf,
                                -inf,  nan,     std::numeric_limits<double>::denorm_min()};
    const double incs[] = {1.0, -1.0, -0.3, 0.0, 1e300, -1e300, 7e15, inf, -inf, nan, 3.0};
    const float envs[][2] = {{1.0f, 1.0f}, {-3.0f, 1e30f}, {(float)nan, 1.0f},
                             {1.0f, (float)inf}};
    const int s = 4, e = 14, n = 9, G = 4;
    std::vector<float> guarded(e + G, std::numeric_limits<float>::quiet_NaN());
    for (int i = s; i < e; i++) guarded[i] = (float)i;
    std::vector<float> exact(guarded.begin() + s, guarded.begin() + e);  // s = 0 copy
    for (double p : positions)
        for (double inc : incs)
            for (const auto& env : envs)
                for (int mode = 0; mode < 4; mode++) {
                    // Bit 0 of mode selects looping and bit 1 reverse, so the four modes cover
                    // each pairing.
                    const int loop = mode & 1, rev = mode >> 1;
                    std::vector<float> L(n + G, 5.0f), R(n + G, 5.0f);
                    double pos = p;
                    voice_render(guarded.data(), s, e, &pos, inc, loop, rev, env[0], env[1],
                                 1.0f, 1.0f, 1.0f, L.data(), R.data(), n);
                    // A finite output can be demanded only when the arguments themselves are
                    // finite; otherwise a NaN need not come from a guard sample.
                    bool finite_x = std::isfinite(env[0]) && std::isfinite(env[1]);
                    for (int k = 0; k < n; k++)
                        finite_x = finite_x && std::isfinite(p + (double)k * inc);
                    for (int k = 0; k < n + G; k++) {
                        if (k >= n) {
                            EXPECT_EQ(L[k], 5.0f);
                            EXPECT_EQ(R[k], 5.0f);
                        } else if (finite_x) {
                            EXPECT_TRUE(std::isfinite(L[k])) << "frame " << k;
                        }
                    }
                    // These buffers hold exactly n frames, and the first call moved pos, so it is
                    // set again before the second.
                    std::vector<float> L2(n), R2(n);
                    pos = p;
                    voice_render(exact.data(), 0, e - s, &pos, inc, loop, rev, env[0],
                                 env[1], 1.0f, 1.0f, 1.0f, L2.data(), R2.data(), n);
                    // The expectations above do not print their arguments, so the first failing
                    // combination is reported here and ends the test.
                    if (HasFailure()) {
                        ADD_FAILURE() << "pos " << p << " inc " << inc << " mode " << mode;
                        return;
                    }
                }
}

// The library's kernel gives exactly the literal kernel's results (outputs,
// position and result, bit for bit) on many random valid argument sets.
TEST(VoiceRender, MatchesTheLiteralKernelBitForBit) {
    std::mt19937_64 rng(12345);
    auto uni = [&](double lo, double hi) {
        // The shift leaves 53 random bits, which are scaled by 2^-53 to [0, 1). With the fixed
        // seed the cases repeat from run to run, whereas std::uniform_real_distribution may differ
        // between standard libraries.
        return lo + (hi - lo) * (double)(rng() >> 11) * (1.0 / 9007199254740992.0);
    };
    auto pick = [&](int count) { return (int)(rng() % (uint64_t)count); };
    std::vector<float> d(4096);
    for (float& x : d) x = (float)uni(-1.0, 1.0);
    for (int t = 0; t < 20000; t++) {
        const int s = pick(100);
        // A quarter of the cases use lengths of 2 to 5, where wraps are frequent. The largest e is
        // 99 + 3001 = 3100, within the 4096 samples.
        const int len = 2 + (pick(4) == 0 ? pick(4) : pick(3000));
        const int e = s + len;
        double inc;
        switch (pick(8)) {
            case 0: inc = 1.0; break;
            case 1: inc = 1.5; break;
            case 2: inc = 0.0; break;
            case 3: inc = uni(0.0, 1e-6); break;
            case 4: inc = uni(0.0, 3.0 * len); break;  // several wraps per frame
            case 5: inc = (double)pick(5) * 0.25; break;
            default: inc = uni(0.0, 4.0); break;
        }
        double p0;
        switch (pick(8)) {
            case 0: p0 = 0.0; break;
            case 1: p0 = (double)pick(len); break;
            // Starts up to 20 increments before the end, so that one-way voices often finish in
            // the middle of a block.
            case 2: p0 = len - 1 - uni(0.0, 1.0) * inc * 20; break;
            case 3: p0 = uni(0.0, 1e6); break;
            case 4: p0 = uni(4.4e15, 4.6e15); break;  // near 2^52
            // The upper part of this range is beyond what a signed 64-bit integer can hold.
            case 5: p0 = uni(0.0, 1e19); break;
            case 6: p0 = len - 1; break;
            default: p0 = uni(0.0, len); break;
        }
        // Case 2 can go below zero when inc is large, and the literal kernel is only valid from 0
        // upwards.
        if (p0 < 0) p0 = 0;
        const int n = pick(10) == 0 ? pick(3) : 1 + pick(600);
        const int loop = pick(2), rev = pick(2);
        const float e0 = (float)uni(0, 1), e1 = (float)uni(0, 1), amp = (float)uni(0, 2);
        const float gl = (float)uni(0, 1.5), gr = (float)uni(0, 1.5);
        // One frame more than n is allocated and compared, so a write just past the block shows up
        // as a difference.
        std::vector<float> L(n + 1), R(n + 1);
        for (int k = 0; k <= n; k++) L[k] = R[k] = (float)uni(-1, 1);
        std::vector<float> L2 = L, R2 = R;
        double pos = p0, pos2 = p0;
        int r = voice_render(d.data(), s, e, &pos, inc, loop, rev, e0, e1, amp, gl, gr,
                             L.data(), R.data(), n);
        int r2 = reference_render(d.data(), s, e, &pos2, inc, loop, rev, e0, e1, amp, gl, gr,
                                  L2.data(), R2.data(), n);
        bool same = r == r2 && same_bits(pos, pos2);
        for (int k = 0; k <= n && same; k++)
            same = same_bits(L[k], L2[k]) && same_bits(R[k], R2[k]);
        ASSERT_TRUE(same) << "case " << t << ": s " << s << " e " << e << " pos " << p0
                          << " inc " << inc << " loop " << loop << " rev " << rev << " n "
                          << n;
    }
}
