// Capture decoding and rate conversion: pure functions over the bytes a
// capture device delivers, shared by the capture thread and its tests.
// Nothing here allocates, locks or keeps hidden state; every function
// accepts any bytes and any counts without reading or writing out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>

// ALSA's sample format numbers.
enum { CF_S16 = 2, CF_S24 = 6, CF_S32 = 10, CF_S24_3 = 32 };

enum {
    CAP_MAX_READ = 4096,  // frames per device read, at most
    CAP_CONV_MAX = 8192   // converted frames per delivery, at most
};

// Format name to code by exact comparison ("S24_3LE", "S32_LE", "S24_LE";
// anything else, NULL included, is S16_LE) and back (unknown codes name
// S16_LE).
int fmt_code(const char* name);
const char* fmt_name(int code);
// Bytes per sample of a code (unknown codes count as S16_LE).
int fmt_bytes(int code);

// Sample j (counted over interleaved samples) of raw as a float, full scale
// +-1.0. raw must hold at least (j + 1) * fmt_bytes(code) bytes.
float pcm_sample(const uint8_t* raw, int code, size_t j);

// Decodes the frames of one read: raw holds `bytes` bytes of interleaved
// samples of `ch` channels (1 = mono, anything else stereo) in format
// `code`. At most max_frames whole frames are decoded; the result is their
// number. The capture mode picks what reaches the engine: 0 the left
// channel, 1 the right, anything else both; st receives the stereo frames
// after the mode (2 floats each) and mono one value per frame (left, right
// or their average). A mono device gives its sample to both sides.
// pk[0]/pk[1] receive the largest magnitude of the left/right channel over
// the read, before the mode is applied (0 for an empty read).
int cap_decode(const uint8_t* raw, size_t bytes, int code, int ch, int mode,
               float* st, float* mono, int max_frames, float pk[2]);

// Linear-interpolating rate converter from the device rate to the engine
// rate. Its position and previous frame carry over from one call to the
// next, so a signal read across many reads comes out without a seam.
struct CapConv {
    double pos;     // fractional position between prev and the next input frame
    float prev[2];  // last input frame consumed
};
void conv_reset(CapConv* c);

// Converts decoded stereo frames in[*at .. nin) with step = device rate /
// engine rate until out (stereo) and mono hold max_out frames or the input
// is used up; returns the number of frames written and advances *at past
// the input frames fully used. When the output fills first, the current
// input frame is left partly used: the next call (with fresh output
// buffers) continues exactly where this one stopped, so no input is lost
// however many frames one read converts to. mono gets the left channel in
// mode 0, the right in mode 1, the average otherwise.
int conv_run(CapConv* c, const float* in, int nin, int* at, double step, int mode,
             float* out, float* mono, int max_out);
