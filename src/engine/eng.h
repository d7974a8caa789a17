// The engine record and the internal routines of the render cycle.
#pragma once

#include <atomic>
#include <cstdint>

#include "../fx/fx.h"
#include "../tape/track.h"
#include "elock.h"
#include "vexdsp.h"
#if defined(VEXDSP_BACKEND)
#include "../backend_linux/text.h"
#endif

enum {
    NSLOT = 17,      // slot 0 melodic, 1..16 kit pads
    NVOICE = 12,     // voice records
    QLEN = 512,      // event ring entries (511 usable)
    MAX_BLOCK = 1024,
    NTRACK = 4,
    RING_FRAMES = 32768,  // input ring, stereo frames
    TAP_LEN = 65536       // input tap, mono samples
};

struct ESlot {
    const float* d;  // caller's mono samples; null when empty
    int n;
    float p[SP_COUNT];
};

struct EVoice {
    int slot, note, keytrack;
    int s, e;  // region [s, e) in slot samples
    int reverse, oneshot, loop;
    int stage;  // < 3 live, 3 released
    int done, sustained;
    double pos;
    int ls, le;  // loop points relative to region start in play direction
    double xf;
    float amp, gl, gr, level, rel_rate;
};

struct EEv {
    int kind, a, b;
};

// Pages [a, b) of one array (counted from the page holding its first byte)
// known to be present, writable when w; see prefault.cpp.
struct PfSpan {
    int64_t a, b;
    int w;
};
enum { PF_SPANS = 5 * NTRACK + 4 };

struct Eng {
    // --- engine core ---
    int sr;
    int block;
    int kit;
    int max_voices;
    int kit_base;
    int sustain;
    float bend;
    float bend_range;
    ESlot slot[NSLOT];
    EVoice v[NVOICE];
    int nv;
    float fxp[P_COUNT];
    float lfop[LP_COUNT];
    double lfo_phase;
    double lfo_t;
    float lfo_sh;
    float lfo_val;
    float lfo_scale;
    float mw;
    unsigned int rng;
    FX* fx;
    elock_t lock;   // everything the render cycle touches
    elock_t qlock;  // the event ring only
    EEv q[QLEN];
    int qh;
    int qt;
    float* L;
    float* R;
    short* pcm;
    float peak[2];
    std::atomic<float> load;
    int quiet_blocks;
    int idle;
    std::atomic<int> underruns;
    std::atomic<int> blocks;

    // --- tape machine ---
    TTrack tt[NTRACK];
    int64_t G, P, maxt, ncell, click_p;
    int ts, tpaused, wts, wpaused, recm, engaged, take_no, undo_take, undo_st,
        click_on;
    float tg, sg;
    float sz[2];
    double wsp;
    float gin_s;
    float tp[TP_COUNT];

    // --- live input and taps ---
    float* inL;
    float* inR;
    float in_pk[2];
    float* ring;  // 32768 interleaved stereo frames
    std::atomic<uint32_t> rh;   // frames ever written (producer)
    std::atomic<uint32_t> rt_;  // frames ever consumed (render)
    int ring_target, in_under, in_drop, in_started;
    double rfrac, fill_f, drift_i, ratio;
    // Integral term before an underrun lowered it, and the blocks spent
    // priming since; in_lowered is 1 while that lowering may be taken back.
    double drift_keep;
    int prime_blocks, in_lowered;
    // The fill at the start of each of the latest FILL_WIN pulls, newest at
    // fill_pos: the controller acts on their minimum over one burst.
    uint32_t fill_hist[64];
    int fill_pos, fill_n;
    float* tap;
    std::atomic<uint32_t> th_;  // samples ever written (capture thread)
    std::atomic<uint32_t> tt_;  // samples ever consumed (host)
    std::atomic<int> tap_on;

    // --- microphone and capture flags ---
    std::atomic<int> cap_period, cap_open, cap_mode, mic_src, mic_want,
        mic_on, mic_direct, duplex, duplex_fail, mic_ch, mic_period,
        mic_buffer, fade_in;
    // Frames the renderer produces back to back when its device asks for
    // them (the output device's period, set by the writer at each opening;
    // 0 when blocks are rendered one at a time, as eng_render's host does).
    std::atomic<int> out_burst;
    float mon_s;

    // --- pages made present ahead of the render (prefault.cpp) ---
    PfSpan pf[PF_SPANS];
    std::atomic<int> pf_busy;  // one prefault at a time; others return

#if defined(VEXDSP_BACKEND)
    // --- Linux audio backend ---
    unsigned long th;  // writer thread handle
    std::atomic<int> run, paused, closed, want_frames, opened_frames,
        buffer_frames, period_frames, rt, open_fails;
    std::atomic<void*> pcmh;  // open output device, or null
    char devs[256];   // written before the writer starts
    SText<64> dev;    // texts below: written by backend threads, read by hosts
    SText<160> err;
    unsigned long cth;  // capture thread handle
    std::atomic<int> cap_run, cap_gen;
    char cap_dev[512];
    SText<160> cap_err;  // shared by the capture thread and the microphone path
    SText<96> cap_used;
    std::atomic<double> cap_reads;
    std::atomic<int> cap_xruns;  // reads the device failed and recovered from (overruns)
    std::atomic<float> cap_pk;
    std::atomic<int> cap_ch;
    char cap_fmt_req[16];
    std::atomic<int> cap_rate_req, cap_rate, cap_fmt;
    std::atomic<float> cap_pkc[2];
#endif
};

// Frees an engine and everything it owns. Hosts never do this (engines live
// for the process); creation uses it on failure, tests and benchmarks too.
void eng_release(Eng* g);

// Event queue (events.cpp). Drops the event when the ring is full.
void push(Eng* g, int kind, int a, int b);

// Render cycle (render.cpp): one block into L/R under g->lock held by the
// caller. Returns 1 for a rendered block, 0 when the engine is idle.
int render(Eng* g);
void handle(Eng* g, const EEv& ev);
// Seconds of quiet after which the engine goes idle.
float tail_time(const Eng* g);
// Output volume, soft clip and meters over L/R.
void output_stage(Eng* g, int n);

// Instrument events (voice.cpp), applied by handle.
void voice_event(Eng* g, const EEv& ev);

// Tape machine (src/tape): commands from the queue and the per-block step,
// which returns non-zero while the tape side is active.
void tape_cmd(Eng* g, int cmd, int arg);
int tape_process(Eng* g, int n);
// Metronome (src/tape/click.cpp), after the effects chain.
void click(Eng* g, int n);

// Makes present the pages that the next few seconds of rendering will touch
// first (prefault.cpp), at most max_pages of them (negative: no limit).
// Takes the engine lock for a moment (only when free if try_lock) and never
// runs inside a render. Returns the pages it asked for.
int prefault(Eng* g, int max_pages, bool try_lock);
// Pages the writer thread makes present after each block at most: a
// fresh page costs a few microseconds, so a block of n frames allows n of
// them within 16 ... 64 (about a quarter of the period at worst).
inline int pf_writer_pages(int block) { return block < 16 ? 16 : (block > 64 ? 64 : block); }

// Live input (src/input): fills inL/inR with one block from the input ring.
void pull_input(Eng* g, int n);
// Appends n interleaved stereo frames to the input ring (single producer).
void ring_push(Eng* g, const float* st, int n);
// Appends n mono samples to the input tap (capture thread only, while the
// tap is on); samples that do not fit are lost.
void tap_push(Eng* g, const float* x, int n);
// End of the tape step: raises or clears mic_want while the microphone is
// selected.
void mic_rule(Eng* g);
