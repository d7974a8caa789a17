// The engine record and the internal routines of the render cycle.
//
// The record is made of parts, each defined by the layer that owns it: the
// engine's core and its voices here, the tape, the live input and the
// Linux backend above. This layer knows those three only by name; the
// render cycle reaches them through the routines declared at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "elock.h"
#include "fx/fx.h"
#include "vexdsp.h"

enum {
    NSLOT = 17,      // slot 0 melodic, 1..16 kit pads
    NVOICE = 12,     // voice records
    QLEN = 512,      // event ring entries (511 usable)
    MAX_BLOCK = 1024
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

// The engine's own state: rate and block, the two locks and the event
// queue, the block buffers, the effects chain and the output figures.
struct Core {
    int sr;
    int block;
    FX* fx;
    float fxp[P_COUNT];
    elock_t lock;   // everything the render cycle touches
    // The event ring (q, qh, qt) and the capture request fields (device
    // list, format and rate asked for); held only for a few stores.
    elock_t qlock;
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
    int64_t G;  // frames rendered since creation
    // Frames the renderer produces back to back when its device asks for
    // them (the output device's period, set by the writer at each opening;
    // 0 when blocks are rendered one at a time, as eng_render's host does).
    std::atomic<int> out_burst;
};

// The voice table, its slots, controllers and LFO.
struct Voices {
    int kit;
    int max_voices;
    int kit_base;
    int sustain;
    float bend;
    float bend_range;
    ESlot slot[NSLOT];
    EVoice v[NVOICE];
    int nv;
    float lfop[LP_COUNT];
    double lfo_phase;
    double lfo_t;
    float lfo_sh;
    float lfo_val;
    float lfo_scale;
    float mw;
    unsigned int rng;
};

// The parts owned by the layers above, each allocated by its owner at
// creation (eng_create) and freed by it in eng_release.
struct Tape;     // the tape machine, src/tape/machine.h
struct InRing;   // input ring and drift, src/input/ring.h
struct TapMic;   // input tap, microphone and capture flags, src/input/tapmic.h
struct LinuxBackend;  // Linux audio backend, src/backend_linux/backend.h

struct Eng {
    Core core;
    Voices vo;
    Tape* tape;
    InRing* in;
    TapMic* tap;
    LinuxBackend* be;  // null in a build without the backend
};

// Allocates count zero-filled elements at creation (null for count <= 0 or
// when memory runs out). calloc of large blocks maps fresh zero pages:
// untouched tape costs no resident memory.
template <class T>
T* zalloc(int64_t count) {
    if (count <= 0) return nullptr;
    return (T*)std::calloc((size_t)count, sizeof(T));
}

// Frees an engine and everything it owns. Hosts never do this (engines live
// for the process); creation uses it on failure, tests and benchmarks too.
void eng_release(Eng* g);

// Event queue (events.cpp). Drops the event when the ring is full.
void push(Eng* g, int kind, int a, int b);

// Render cycle (render.cpp): one block into L/R under core.lock held by the
// caller. Returns 1 for a rendered block, 0 when the engine is idle.
int render(Eng* g);
void handle(Eng* g, const EEv& ev);
// Seconds of quiet after which the engine goes idle.
float tail_time(const Eng* g);
// Output volume, soft clip and meters over L/R.
void output_stage(Eng* g, int n);

// Instrument events (voice.cpp), applied by handle.
void voice_event(Eng* g, const EEv& ev);

// --- the parts above, as the engine calls them ---
// Each allocates its part zero-filled with its buffers and defaults
// (false when memory runs out) and frees it (a null part does nothing).
bool tape_alloc(Eng* g);  // src/tape/storage.cpp
void tape_free(Eng* g);
bool input_alloc(Eng* g);  // src/input/ring.cpp: the ring and the tap part
void input_free(Eng* g);
#if defined(VEXDSP_BACKEND)
bool backend_alloc(Eng* g);  // src/backend_linux/writer.cpp
void backend_free(Eng* g);
// The output device's entries of eng_status: ST_BUFFER, ST_RT, ST_OPEN.
void backend_status(const Eng* g, float* o);
#endif

// Tape machine (src/tape): commands from the queue and the per-block step,
// which returns non-zero while the tape side is active.
void tape_cmd(Eng* g, int cmd, int arg);
int tape_process(Eng* g, int n);
// Metronome (src/tape/click.cpp), after the effects chain.
void click(Eng* g, int n);
// The output volume from the tape parameter block, held within its range.
float out_volume(const Eng* g);

// Live input (src/input): fills inL/inR with one block, from the input ring
// unless the microphone path has filled them already.
void input_block(Eng* g, int n);
