// The input tap, the microphone switch and the capture flags: their part of
// the engine record. The backend threads write the flags and figures, the
// render cycle and hosts read them, all without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "spsc.h"

struct Eng;

enum { TAP_LEN = 65536 };  // input tap, mono samples

struct TapMic {
    float* buf;  // the tap, TAP_LEN samples
    // Samples: the capture thread produces, the host consumes.
    SpscRing<TAP_LEN> spsc;
    std::atomic<int> tap_on;

    std::atomic<int> cap_period, cap_open, cap_mode, mic_src, mic_want,
        mic_on, mic_direct, duplex, duplex_fail, mic_ch, mic_period,
        mic_buffer, fade_in;
    // The capture thread's figures for the tape status (zero without it).
    std::atomic<double> cap_reads;
    std::atomic<float> cap_pk;
    std::atomic<int> cap_ch;
};

// Appends n mono samples to the input tap (capture thread only, while the
// tap is on); samples that do not fit are lost.
void tap_push(Eng* g, const float* x, int n);
// End of the tape step: raises or clears mic_want while the microphone is
// selected. recording: a recording could capture the microphone now (an
// armed track in record mode, or an open punch window).
void mic_rule(Eng* g, bool recording);
