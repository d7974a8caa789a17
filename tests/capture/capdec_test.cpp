// Capture decoding and rate conversion as pure functions: exact values of
// each format, the capture modes and peaks, and a converter that stays
// continuous across reads and never writes beyond its buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "backend_linux/capdec.h"

TEST(CapFormat, NamesAndCodes) {
    struct {
        const char* name;
        int code;
        const char* back;
    } cases[] = {
        {"S16_LE", 2, "S16_LE"},   {"S24_LE", 6, "S24_LE"},   {"S32_LE", 10, "S32_LE"},
        {"S24_3LE", 32, "S24_3LE"}, {"s24_le", 2, "S16_LE"},  {"S24_3LE ", 2, "S16_LE"},
        {"FLOAT_LE", 2, "S16_LE"}, {"", 2, "S16_LE"},          {nullptr, 2, "S16_LE"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(fmt_code(c.name), c.code) << (c.name ? c.name : "(null)");
        EXPECT_STREQ(fmt_name(fmt_code(c.name)), c.back);
    }
    EXPECT_STREQ(fmt_name(0), "S16_LE");
    EXPECT_STREQ(fmt_name(-1), "S16_LE");
    EXPECT_EQ(fmt_bytes(2), 2);
    EXPECT_EQ(fmt_bytes(6), 4);
    EXPECT_EQ(fmt_bytes(10), 4);
    EXPECT_EQ(fmt_bytes(32), 3);
    EXPECT_EQ(fmt_bytes(99), 2);
}

TEST(CapFormat, SampleValues) {
    struct {
        int code;
        std::vector<uint8_t> b;
        float v;
    } cases[] = {
        {CF_S16, {0x00, 0x00}, 0.0f},
        {CF_S16, {0xFF, 0x7F}, 32767.0f / 32768.0f},
        {CF_S16, {0x00, 0x80}, -1.0f},
        {CF_S16, {0xFF, 0xFF}, -1.0f / 32768.0f},
        {CF_S24, {0xFF, 0xFF, 0x7F, 0x00}, 8388607.0f / 8388608.0f},
        {CF_S24, {0x00, 0x00, 0x80, 0x00}, -1.0f},        // sign from bit 23
        {CF_S24, {0x01, 0x00, 0x00, 0xFF}, 1.0f / 8388608.0f},  // top byte ignored
        {CF_S24, {0xFF, 0xFF, 0xFF, 0x00}, -1.0f / 8388608.0f},
        {CF_S24, {0x00, 0x00, 0x40, 0x80}, 0.5f},
        {CF_S32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {CF_S32, {0xFF, 0xFF, 0xFF, 0x7F}, 1.0f},  // 2^31 - 1 rounds to 2^31 in float
        {CF_S32, {0x00, 0x01, 0x00, 0x00}, 256.0f / 2147483648.0f},
        {CF_S32, {0xFF, 0xFF, 0xFF, 0xFF}, -1.0f / 2147483648.0f},
        {CF_S24_3, {0x00, 0x00, 0x80}, -1.0f},
        {CF_S24_3, {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608.0f},
        {CF_S24_3, {0xFF, 0xFF, 0xFF}, -1.0f / 8388608.0f},
        {CF_S24_3, {0x34, 0x12, 0x00}, 4660.0f / 8388608.0f},
    };
    for (auto& c : cases) {
        EXPECT_EQ(pcm_sample(c.b.data(), c.code, 0), c.v) << "code " << c.code << " value " << c.v;
        // The same sample in second position of a longer buffer.
        std::vector<uint8_t> two(c.b.size(), 0x55);
        two.insert(two.end(), c.b.begin(), c.b.end());
        EXPECT_EQ(pcm_sample(two.data(), c.code, 1), c.v);
    }
}

namespace {

// Interleaved S16 bytes of the given sample values.
std::vector<uint8_t> s16(const std::vector<int>& v) {
    std::vector<uint8_t> b;
    for (int x : v) {
        b.push_back((uint8_t)(x & 0xFF));
        b.push_back((uint8_t)((x >> 8) & 0xFF));
    }
    return b;
}

}  // namespace

TEST(CapDecode, ModesOnStereoAndMonoDevices) {
    const float h = 1.0f / 32768.0f;
    // Stereo: frames (1000, -3000), (-2000, 500).
    const std::vector<uint8_t> st2 = s16({1000, -3000, -2000, 500});
    // Mono: 1000, -2000.
    const std::vector<uint8_t> st1 = s16({1000, -2000});
    struct {
        int ch, mode;
        float l0, r0, m0, l1, r1, m1;
    } cases[] = {
        {2, 0, 1000 * h, 1000 * h, 1000 * h, -2000 * h, -2000 * h, -2000 * h},
        {2, 1, -3000 * h, -3000 * h, -3000 * h, 500 * h, 500 * h, 500 * h},
        {2, 2, 1000 * h, -3000 * h, (1000 * h + -3000 * h) * 0.5f, -2000 * h, 500 * h,
         (-2000 * h + 500 * h) * 0.5f},
        {2, -7, 1000 * h, -3000 * h, (1000 * h + -3000 * h) * 0.5f, -2000 * h, 500 * h,
         (-2000 * h + 500 * h) * 0.5f},
        {1, 0, 1000 * h, 1000 * h, 1000 * h, -2000 * h, -2000 * h, -2000 * h},
        {1, 1, 1000 * h, 1000 * h, 1000 * h, -2000 * h, -2000 * h, -2000 * h},
        {1, 2, 1000 * h, 1000 * h, 1000 * h, -2000 * h, -2000 * h, -2000 * h},
    };
    for (auto& c : cases) {
        const std::vector<uint8_t>& raw = c.ch == 2 ? st2 : st1;
        float st[4], mono[2], pk[2];
        ASSERT_EQ(cap_decode(raw.data(), raw.size(), CF_S16, c.ch, c.mode, st, mono, 10, pk), 2);
        const float want[6] = {c.l0, c.r0, c.m0, c.l1, c.r1, c.m1};
        const float got[6] = {st[0], st[1], mono[0], st[2], st[3], mono[1]};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(got[i], want[i]) << "ch " << c.ch << " mode " << c.mode << " entry " << i;
        // Peaks are per device channel, before the mode.
        EXPECT_EQ(pk[0], 2000 * h);
        EXPECT_EQ(pk[1], c.ch == 2 ? 3000 * h : 2000 * h);
    }
}

TEST(CapDecode, WholeFramesOnlyAndNeverMoreThanAsked) {
    const std::vector<uint8_t> raw = s16({1, 2, 3, 4, 5, 6, 7});  // 3.5 stereo frames
    std::vector<float> st(64, -9.0f), mono(32, -9.0f);
    float pk[2];
    EXPECT_EQ(cap_decode(raw.data(), raw.size(), CF_S16, 2, 2, st.data(), mono.data(), 32, pk), 3);
    EXPECT_EQ(st[6], -9.0f);
    EXPECT_EQ(cap_decode(raw.data(), raw.size(), CF_S16, 2, 2, st.data(), mono.data(), 2, pk), 2);
    EXPECT_EQ(cap_decode(raw.data(), raw.size(), CF_S16, 2, 2, st.data(), mono.data(), 0, pk), 0);
    EXPECT_EQ(pk[0], 0.0f);
    EXPECT_EQ(cap_decode(raw.data(), 3, CF_S16, 2, 2, st.data(), mono.data(), 8, pk), 0);
    EXPECT_EQ(cap_decode(nullptr, 100, CF_S16, 2, 2, st.data(), mono.data(), 8, pk), 0);
    // S24_3LE: 6 bytes per stereo frame; 13 bytes hold two.
    std::vector<uint8_t> b24(13, 0);
    EXPECT_EQ(cap_decode(b24.data(), b24.size(), CF_S24_3, 2, 2, st.data(), mono.data(), 8, pk), 2);
    // Channel counts other than 1 read as stereo.
    EXPECT_EQ(cap_decode(raw.data(), raw.size(), CF_S16, 6, 2, st.data(), mono.data(), 32, pk), 3);
}

// Arbitrary bytes in every format, channel count and mode: every output is
// finite, within +-1, and only the frames reported are written (ASan
// watches the buffers, which are sized exactly).
TEST(CapDecode, ArbitraryBytes) {
    uint32_t rng = 12345;
    const int codes[] = {2, 6, 10, 32, 0, 77};
    for (int round = 0; round < 400; round++) {
        rng = rng * 1664525u + 1013904223u;
        const size_t bytes = (rng >> 8) % 1000;
        std::vector<uint8_t> raw(bytes);
        for (auto& b : raw) {
            rng = rng * 1664525u + 1013904223u;
            b = (uint8_t)(rng >> 24);
        }
        const int code = codes[round % 6], ch = 1 + (round / 6) % 3, mode = round % 4 - 1;
        const int maxf = 1 + (int)((rng >> 4) % 300);
        std::vector<float> st(2 * (size_t)maxf), mono((size_t)maxf);
        float pk[2];
        const int n = cap_decode(raw.data(), raw.size(), code, ch, mode, st.data(), mono.data(),
                                 maxf, pk);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, maxf);
        ASSERT_LE((size_t)n * fmt_bytes(code) * (ch == 1 ? 1 : 2), bytes);
        for (int k = 0; k < n; k++) {
            ASSERT_LE(std::fabs(st[2 * k]), 1.0f);
            ASSERT_LE(std::fabs(st[2 * k + 1]), 1.0f);
            ASSERT_LE(std::fabs(mono[k]), 1.0f);
        }
        ASSERT_LE(pk[0], 1.0f);
        ASSERT_LE(pk[1], 1.0f);
    }
}

namespace {

// Frames of a stereo sine pair at the device rate.
std::vector<float> sine(int n, double rate, double hz) {
    std::vector<float> v(2 * (size_t)n);
    for (int k = 0; k < n; k++) {
        v[2 * k] = (float)std::sin(2 * M_PI * hz * k / rate);
        v[2 * k + 1] = (float)std::cos(2 * M_PI * hz * k / rate);
    }
    return v;
}

// Converts reads of the given sizes one after the other through one
// converter, with output buffers of max_out frames, and returns the whole
// stereo output.
std::vector<float> convert(const std::vector<float>& in, const std::vector<int>& reads,
                           double step, int max_out) {
    CapConv c;
    conv_reset(&c);
    std::vector<float> all, out(2 * (size_t)max_out), mono((size_t)max_out);
    size_t base = 0;
    for (int r : reads) {
        int at = 0;
        while (at < r) {
            const int m = conv_run(&c, in.data() + 2 * base, r, &at, step, 2, out.data(),
                                   mono.data(), max_out);
            EXPECT_LE(m, max_out);
            for (int k = 0; k < m; k++) EXPECT_EQ(mono[k], (out[2 * k] + out[2 * k + 1]) * 0.5f);
            all.insert(all.end(), out.begin(), out.begin() + 2 * m);
        }
        base += (size_t)r;
    }
    return all;
}

}  // namespace

// Output frame m lies at input position m * step - 1 (the converter starts
// from a silent frame before the first input): across read boundaries it
// must follow the signal exactly as within a read.
TEST(CapConvert, ContinuousAcrossReads) {
    const double step = 48000.0 / 44100.0;
    const int total = 48000;
    const std::vector<float> in = sine(total, 48000, 997);
    std::vector<int> reads;
    uint32_t rng = 5;
    int sum = 0;
    while (sum < total) {
        rng = rng * 1664525u + 1013904223u;
        int r = 1 + (int)((rng >> 16) % 700);
        if (r > total - sum) r = total - sum;
        reads.push_back(r);
        sum += r;
    }
    const std::vector<float> out = convert(in, reads, step, CAP_CONV_MAX);
    const std::vector<float> once = convert(in, {total}, step, 1 << 20);
    ASSERT_EQ(out.size(), once.size());
    for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], once[i]) << i;
    // About 44 100 frames for a second of input at 48 000 Hz.
    const size_t frames = out.size() / 2;
    EXPECT_NEAR((double)frames, total / step, 2.0);
    double worst = 0;
    for (size_t m = 2; m < frames; m++) {
        const double x = (double)m * step - 1.0;
        const double ref = std::sin(2 * M_PI * 997 * x / 48000);
        worst = std::fmax(worst, std::fabs(out[2 * m] - ref));
    }
    // Linear interpolation of a 997 Hz sine at 48 kHz: error below
    // (2 pi f / rate)^2 / 8 plus float rounding.
    EXPECT_LT(worst, 2.2e-3);
}

// A slow device with long periods: one read of 4096 frames at a third of
// the engine rate converts to 12 288 frames, more than the buffers hold.
// The excess comes out in further runs, continuous with the first.
TEST(CapConvert, SlowDeviceNeverOverrunsTheBuffers) {
    const double step = 16000.0 / 48000.0;
    const std::vector<float> in = sine(3 * 4096, 16000, 440);
    const std::vector<float> chunked = convert(in, {4096, 4096, 4096}, step, CAP_CONV_MAX);
    const std::vector<float> once = convert(in, {3 * 4096}, step, 1 << 20);
    ASSERT_EQ(chunked.size(), once.size());
    for (size_t i = 0; i < once.size(); i++) ASSERT_EQ(chunked[i], once[i]) << i;
    EXPECT_NEAR((double)chunked.size() / 2, 3 * 4096 / step, 3.0);

    // One run stops exactly at the buffer's end with the read partly used.
    CapConv c;
    conv_reset(&c);
    std::vector<float> out(2 * CAP_CONV_MAX + 2, 42.0f), mono(CAP_CONV_MAX + 1, 42.0f);
    int at = 0;
    EXPECT_EQ(conv_run(&c, in.data(), 4096, &at, step, 2, out.data(), mono.data(), CAP_CONV_MAX),
              CAP_CONV_MAX);
    EXPECT_GT(at, 2000);
    EXPECT_LT(at, 4096);
    EXPECT_EQ(out[2 * CAP_CONV_MAX], 42.0f);
    EXPECT_EQ(mono[CAP_CONV_MAX], 42.0f);
}

TEST(CapConvert, ModesAndUnusableSteps) {
    const float in[4] = {0.5f, -0.25f, 0.5f, -0.25f};
    float out[16], mono[8];
    for (int mode = 0; mode < 3; mode++) {
        CapConv c;
        conv_reset(&c);
        int at = 0;
        const int m = conv_run(&c, in, 2, &at, 0.5, mode, out, mono, 8);
        ASSERT_EQ(m, 5);  // at 0, 0.5 and 1 of the first step, 0.5 and 1 of the second
        EXPECT_EQ(at, 2);
        const float want = mode == 0 ? out[2 * 3] : (mode == 1 ? out[2 * 3 + 1] : 0.125f);
        EXPECT_EQ(mono[3], want);
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[2], 0.25f);
    }
    CapConv c;
    conv_reset(&c);
    int at = 0;
    EXPECT_EQ(conv_run(&c, in, 2, &at, 0.0, 2, out, mono, 8), 0);
    EXPECT_EQ(conv_run(&c, in, 2, &at, -1.0, 2, out, mono, 8), 0);
    EXPECT_EQ(conv_run(&c, in, 2, &at, NAN, 2, out, mono, 8), 0);
    EXPECT_EQ(at, 0);
}
