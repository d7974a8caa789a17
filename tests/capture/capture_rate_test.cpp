// Rate conversion in the capture thread, held peaks and the meters.
#include <cmath>

#include "backend_linux/capture.h"
#include "capture_util.h"

using namespace captest;

// A device at 48 000 Hz for an engine at 44 100 Hz delivers 44 100 frames
// of input per second of the device's time. The device runs on the test's
// clock, a period at a time, while the test drains the ring by hand.
TEST(CaptureRate, DeviceAt48kForAnEngineAt44k1) {
    Scratch s;
    DevClock clk(s.path("clock"));
    ASSERT_TRUE(clk.ok());
    const std::string dev = "vcap:RAMP=1,CLOCK=" + clk.path;
    Stderr err(s);
    Engine e(44100, 256, &clk);
    eng_cap_config(e.g, "S16_LE", 48000);
    ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
    ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 1; }, 10.0));
    ASSERT_TRUE(err.wait_lines(1, 10.0));
    EXPECT_EQ(err.lines()[0], "capture: opened " + dev + ", S16_LE, 2 ch, 48000 Hz (converted to "
                              "the app rate in the engine), " +
                                  period_buffer(dev, 2, 2, 48000));
    const uint64_t per = (uint64_t)e.g->tap->cap_period.load();
    ASSERT_GT(per, 0u);
    // One second of the device's time, in whole periods.
    const uint64_t second = 48000 / per * per;
    for (uint64_t k = 1; k <= second / per; k++) {
        clk.advance(per);
        ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_reads.load() == (double)k; }, 10.0)) << k;
        e.g->in->spsc.tail.store(e.g->in->spsc.head.load());
    }
    // The converter runs a frame or so behind its input.
    EXPECT_NEAR((double)e.ring_frames(), second * 44100.0 / 48000, 2.0);
    EXPECT_EQ(clk.xruns(), 0u);
}

// A sine read across many reads, converted from 48 000 to 44 100 Hz, comes
// out of the tap without a seam: every sample within the interpolation
// error of the ideal converted sine.
TEST(CaptureRate, ConvertedSineHasNoSeam) {
    Scratch s;
    const int dev_rate = 48000, frames = 60000;
    const double hz = 441.0;
    std::vector<uint8_t> b;
    for (int k = 0; k < frames; k++) {
        const int v = (int)std::lrint(std::sin(2 * M_PI * hz * k / dev_rate) * 30000);
        put_sample(b, 2, v);
        put_sample(b, 2, -v);
    }
    const std::string dev = "vcap:IN=" + s.write("sine.raw", b);
    Stderr err(s);
    Engine e(44100, 256);
    eng_tap(e.g, 1);
    eng_cap_config(e.g, "S16_LE", dev_rate);
    ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
    const uint32_t want = 30000;
    ASSERT_TRUE(wait_for([&] { return e.tap_samples() >= want; }, 20.0));
    std::vector<float> tap(want);
    ASSERT_EQ(eng_tap_read(e.g, tap.data(), (int)want), (int)want);
    // Mono of a stereo pair (v, -v) is 0; use the left channel from the ring
    // for the signal and the tap to see that nothing leaked across.
    const double step = (double)dev_rate / 44100;
    double worst = 0;
    for (uint32_t m = 2; m < want; m++) {
        const double x = m * step - 1.0;
        const double ideal = 30000.0 / 32768 * std::sin(2 * M_PI * hz * x / dev_rate);
        worst = std::fmax(worst, std::fabs(e.g->in->ring[2 * m] - ideal));
        ASSERT_LE(std::fabs(e.g->in->ring[2 * m] + e.g->in->ring[2 * m + 1]), 1e-6) << m;
        ASSERT_LE(std::fabs(tap[m]), 1e-6) << m;
    }
    // Linear interpolation of a 441 Hz sine at 48 kHz is off by at most
    // (2 pi 441 / 48000)^2 / 8 of the amplitude (3.9e-4 here); a lost or
    // repeated frame would be off by a whole step of the sine (about 0.05).
    EXPECT_LT(worst, 4.5e-4);
}

// A slow device with long periods: 16 000 Hz into an engine at 48 000 Hz,
// 4096 frames per read, each read converting to 12 288 frames. Nothing is
// lost and the converter runs on without a step: a rising counter arrives
// as a ramp of a third of its slope. The device runs on the test's clock,
// a period at a time.
TEST(CaptureRate, SlowDeviceWithLongPeriodsLosesNothing) {
    Scratch s;
    DevClock clk(s.path("clock"));
    ASSERT_TRUE(clk.ok());
    Stderr err(s);
    Engine e(48000, 256, &clk);
    eng_tap(e.g, 1);
    eng_cap_config(e.g, "S16_LE", 16000);
    const std::string dev = "vcap:RAMP=3,FMTS=S16_LE,CH=1,PMIN=8192,CLOCK=" + clk.path;
    ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 0), 1);
    ASSERT_TRUE(err.wait_lines(1, 10.0));
    EXPECT_NE(err.lines()[0].find(", period 4096, "), std::string::npos) << err.lines()[0];
    // Three reads.
    for (int k = 1; k <= 3; k++) {
        clk.advance(4096);
        ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_reads.load() == (double)k; }, 10.0)) << k;
    }
    // A thread already waiting in its next read takes the new list after
    // it: a fourth period of time lets it finish.
    eng_cap_open(e.g, nullptr, 0);
    clk.advance(4096);
    ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 0; }, 10.0));
    std::vector<double> st(TST_COUNT);
    eng_tape_status(e.g, st.data(), TST_COUNT);
    const double reads = st[TST_CAP_READS];
    EXPECT_TRUE(reads == 3 || reads == 4) << reads;
    EXPECT_EQ(clk.xruns(), 0u);
    // Every read converts to 12 288 frames (the rounded step may move one
    // frame across a read boundary).
    EXPECT_NEAR(e.tap_samples(), reads * 12288, 2.0);
    std::vector<float> tap(TAP_LEN);
    const int n = eng_tap_read(e.g, tap.data(), TAP_LEN);
    ASSERT_GE(n, 3 * 12288 - 2);
    // Counter k * 3 (16-bit, wrapping) interpolated at thirds: each step
    // is one 32768th. Skip the first frames (the converter starts from
    // silence) and the wraps of the counter.
    int checked = 0;
    for (int m = 4; m < n; m++) {
        const float d = (tap[m] - tap[m - 1]) * 32768.0f;
        bool wrap = false;
        for (int i = m - 3; i <= m + 3 && i < n; i++) wrap = wrap || std::fabs(tap[i]) > 0.99f;
        if (wrap) continue;
        ASSERT_NEAR(d, 1.0f, 1e-3) << "frame " << m;
        checked++;
    }
    EXPECT_GT(checked, 3 * 12000);
}

// Held peaks per channel since the last call; a second call right after
// reports 0. The decaying meter and the read count are in the tape status.
TEST(CaptureRate, LevelsHoldAndReset) {
    Scratch s;
    std::vector<uint8_t> b;
    for (int k = 0; k < 4800; k++) {
        put_sample(b, 2, k % 2 ? 16384 : -16384);  // left: 0.5
        put_sample(b, 2, k % 3 ? 8192 : -8192);    // right: 0.25
    }
    const std::string dev = "capfile:IN=" + s.write("lv.raw", b);
    Stderr err(s);
    Engine e(48000, 256);
    ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 0), 1);  // peaks come before the mode
    ASSERT_TRUE(wait_for([&] { return e.ring_frames() >= 4800; }, 20.0));
    eng_cap_open(e.g, nullptr, 0);
    ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 0; }, 20.0));
    double lv[5];
    eng_cap_levels(e.g, lv);
    EXPECT_EQ(lv[CL_PEAK_L], 0.5);
    EXPECT_EQ(lv[CL_PEAK_R], 0.25);
    eng_cap_levels(e.g, lv);
    EXPECT_EQ(lv[CL_PEAK_L], 0.0);
    EXPECT_EQ(lv[CL_PEAK_R], 0.0);
    EXPECT_EQ(lv[CL_CHANNELS], 2);
    std::vector<double> st(TST_COUNT);
    eng_tape_status(e.g, st.data(), TST_COUNT);
    EXPECT_GT(st[TST_CAP_READS], 0);
    EXPECT_GT(st[TST_CAP_PEAK], 0.0);
    EXPECT_LE(st[TST_CAP_PEAK], 0.5);
    eng_cap_levels(nullptr, lv);
    eng_cap_levels(e.g, nullptr);
}

// The capture thread raises the held peaks while a host thread takes them:
// with values rising from read to read, a reset never brings back an older
// value, and the last raise is never lost.
TEST(CapturePeaks, RaiseAndTakeLoseNothing) {
    std::atomic<float> a{0.0f};
    for (int round = 0; round < 100; round++) {
        std::atomic<bool> done{false};
        const int n = 1000;
        std::thread raiser([&] {
            for (int k = 1; k <= n; k++) cap_peak_raise(a, (float)(round * n + k));
            done = true;
        });
        float last = 0.0f;
        bool ok = true;
        while (!done.load()) {
            const float v = cap_peak_take(a);
            if (v != 0.0f) {
                if (v <= last) ok = false;
                last = v;
            }
        }
        raiser.join();
        const float v = cap_peak_take(a);
        if (v != 0.0f) {
            if (v <= last) ok = false;
            last = v;
        }
        ASSERT_TRUE(ok) << "round " << round;
        ASSERT_EQ(last, (float)(round * n + n)) << "round " << round;
    }
}
