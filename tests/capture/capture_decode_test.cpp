// The capture thread end to end through the real libasound: every format
// and channel count decodes to the exact expected floats in the input ring
// and the tap, in every capture mode.
#include <cmath>

#include "backend_linux/capdec.h"
#include "capture_util.h"

using namespace captest;

namespace {

struct Fmt {
    const char* name;
    int code;
    int bits;
    std::vector<int64_t> vals;  // the signal cycles through these
};

const Fmt FORMATS[] = {
    {"S16_LE", 2, 16, {0, 1, -1, 32767, -32768, 12345, -12345, 256}},
    {"S24_LE", 6, 24, {0, 1, -1, 8388607, -8388608, 1234567, -7654321, 256}},
    {"S32_LE", 10, 32, {0, 1, -1, 2147483647, -2147483647 - 1, 123456789, -987654321, 65536}},
    {"S24_3LE", 32, 24, {0, 1, -1, 8388607, -8388608, 1234567, -7654321, 256}},
};

int64_t value(const Fmt& f, size_t j) { return f.vals[(j * 3 + j / 7) % f.vals.size()]; }

// The file: frames of ch channels; S24_LE words carry a changing top byte,
// which must be ignored.
std::vector<uint8_t> signal_bytes(const Fmt& f, int ch, size_t frames) {
    std::vector<uint8_t> b;
    for (size_t j = 0; j < frames * (size_t)ch; j++) {
        const int64_t v = value(f, j);
        if (f.code == 6) {
            put_sample(b, 32, v);
            b.push_back((uint8_t)(0x5A + 17 * j));
        } else {
            put_sample(b, f.code, v);
        }
    }
    return b;
}

float expect_sample(const Fmt& f, size_t j) {
    return (float)((double)value(f, j) / std::ldexp(1.0, f.bits - 1));
}

struct Case {
    int fmt;   // index into FORMATS
    int ch;    // channels of the device
    int mode;  // capture mode
};

// Runs one case and compares the first `frames` frames of the ring and
// samples of the tap with the signal.
void run_case(const Case& c) {
    const Fmt& f = FORMATS[c.fmt];
    SCOPED_TRACE(std::string(f.name) + " " + std::to_string(c.ch) + " ch, mode " +
                 std::to_string(c.mode));
    Scratch s;
    Stderr err(s);
    const size_t file_frames = 70000;
    const std::string in = s.write("in.raw", signal_bytes(f, c.ch, file_frames));
    // Stereo from the file device, which opens with whatever it is asked for
    // (so stereo); mono from the paced device that offers only one channel.
    const std::string dev = c.ch == 2 ? "capfile:IN=" + in : "vcap:CH=1,IN=" + in;
    const uint32_t frames = c.ch == 2 ? RING_FRAMES : 4096;
    const uint32_t samples = c.ch == 2 ? TAP_LEN : 4096;

    Engine e(48000, 256);
    eng_tap(e.g, 1);
    eng_cap_config(e.g, f.name, 0);
    ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), c.mode), 1);
    ASSERT_TRUE(wait_for([&] { return e.ring_frames() >= frames && e.tap_samples() >= samples; },
                         10.0));
    eng_cap_open(e.g, nullptr, c.mode);
    ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 0; }, 5.0));

    double lv[CL_COUNT];
    eng_cap_levels(e.g, lv);
    EXPECT_EQ(lv[CL_CHANNELS], c.ch);
    EXPECT_EQ(lv[CL_RATE], 48000);
    EXPECT_EQ(lv[CL_FORMAT], f.code);

    for (uint32_t k = 0; k < frames; k++) {
        const float l = expect_sample(f, c.ch * k);
        const float r = c.ch == 2 ? expect_sample(f, 2 * k + 1) : l;
        const float wl = c.mode == 1 ? r : l;
        const float wr = c.mode == 0 ? l : r;
        ASSERT_EQ(e.g->in->ring[2 * k], wl) << "ring frame " << k;
        ASSERT_EQ(e.g->in->ring[2 * k + 1], wr) << "ring frame " << k;
    }
    std::vector<float> tap(TAP_LEN + 10);
    const int got = eng_tap_read(e.g, tap.data(), (int)tap.size());
    ASSERT_GE(got, (int)samples);
    if (c.ch == 2) {
        EXPECT_EQ(got, TAP_LEN);  // the first 65536 of what was read
    }
    for (uint32_t k = 0; k < samples; k++) {
        const float l = expect_sample(f, c.ch * k);
        const float r = c.ch == 2 ? expect_sample(f, 2 * k + 1) : l;
        const float m = c.mode == 0 ? l : (c.mode == 1 ? r : (l + r) * 0.5f);
        ASSERT_EQ(tap[k], m) << "tap sample " << k;
    }
    const std::vector<std::string> lines = err.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("capture: opened " + dev + ", " + f.name + ", " +
                                 std::to_string(c.ch) + " ch, 48000 Hz, period ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "capture: closed");
}

}  // namespace

TEST(CaptureDecode, StereoFormatsFromAFile) {
    for (int f = 0; f < 4; f++) run_case({f, 2, 2});
}

TEST(CaptureDecode, MonoFormatsFromAPacedDevice) {
    for (int f = 0; f < 4; f++) run_case({f, 1, f % 3});  // modes 0, 1, 2, 0
}

TEST(CaptureDecode, LeftAndRightModesOnAStereoDevice) {
    run_case({0, 2, 0});
    run_case({3, 2, 1});
    run_case({1, 2, 7});  // any other mode is stereo
}
