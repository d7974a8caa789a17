// The input ring's part of the engine record: the ring, its drift-
// compensating resampler and the block of live input it fills.
#pragma once

#include <atomic>
#include <cstdint>

#include "spsc.h"

struct Eng;

enum { RING_FRAMES = 32768 };  // input ring, stereo frames

struct InRing {
    float* inL;
    float* inR;
    float* ring;  // RING_FRAMES interleaved stereo frames
    // Frames: the host or the capture thread produces, the render consumes.
    SpscRing<RING_FRAMES> spsc;
    int ring_target, in_under, in_drop, in_started;
    double rfrac, fill_f, drift_i, ratio;
    // Integral term before an underrun lowered it, and the blocks spent
    // priming since; in_lowered is 1 while that lowering may be taken back.
    double drift_keep;
    int prime_blocks, in_lowered;
    // Bursty sides: the lowering of the latest underrun, given back once
    // the input has run kick_wait more pulls without its fill falling
    // below the dead band.
    double kick_back;
    int kick_wait;
    // The fill at the start of each of the latest FILL_WIN pulls, newest at
    // fill_pos: the controller acts on their minimum over one burst.
    uint32_t fill_hist[64];
    int fill_pos, fill_n;
    // A change of the input's delay asked for by the thread that renders,
    // applied by the next pull that delivers input: frames to drop
    // (positive) or to hold back (negative). hold_left: frames of silence
    // still to come before the ring's next frame.
    int64_t shift_req;
    int hold_left;
};

// Asks the next pull that delivers input to drop frames (positive) or to
// hold the input back by as many (negative): its delay changes by that
// much, in one step. For the thread that renders, between renders.
void ring_shift(Eng* g, int64_t frames);
// Fills inL/inR with one block from the input ring.
void pull_input(Eng* g, int n);
// Appends n interleaved stereo frames to the input ring (single producer).
void ring_push(Eng* g, const float* st, int n);
