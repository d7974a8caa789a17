// The tape machine's part of the engine record, and the routines the
// layers above call.
#pragma once

#include <atomic>
#include <cstdint>

#include "track.h"
#include "vexdsp.h"

struct Eng;

enum { NTRACK = 4 };

// Pages [a, b) of one array (counted from the page holding its first byte)
// known to be present, writable when w; see prefault.cpp.
struct PfSpan {
    int64_t a, b;
    int w;
};
enum { PF_SPANS = 5 * NTRACK + 4 };

struct Tape {
    TTrack tt[NTRACK];
    int64_t P, maxt, ncell, click_p;
    int ts, tpaused, wts, wpaused, recm, engaged, take_no, undo_take, undo_st,
        click_on;
    float tg, sg;
    float sz[2];
    double wsp;
    float gin_s;
    float tp[TP_COUNT];
    float in_pk[2];  // input meters
    float mon_s;     // monitoring gain
    // The click's waveform at whole frames since its beat, worked out once
    // (click.cpp): click_n values of the accented click, then click_n of
    // the other.
    float* click_wave;
    int click_n;

    // --- pages made present ahead of the render (prefault.cpp) ---
    PfSpan pf[PF_SPANS];
    std::atomic<int> pf_busy;  // one prefault at a time; others return
};

// Makes present the pages that the next few seconds of rendering will touch
// first (prefault.cpp), at most max_pages of them (negative: no limit).
// Takes the engine lock for a moment (only when free if try_lock) and never
// runs inside a render. Returns the pages it asked for.
int prefault(Eng* g, int max_pages, bool try_lock);
// Allocates and fills Tape::click_wave for the rate sr (click.cpp).
bool click_prepare(Tape* tp, int sr);
// Pages the writer thread makes present after each block at most: a
// fresh page costs a few microseconds, so a block of n frames allows n of
// them within 16 ... 64 (about a quarter of the period at worst).
inline int pf_writer_pages(int block) { return block < 16 ? 16 : (block > 64 ? 64 : block); }
