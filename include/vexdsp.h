/*
 * vexdsp — real-time audio engine: a four-track tape machine, a stereo
 * effects chain, a lock-free live input path and a sampler voice table,
 * behind a plain C interface.
 *
 * Threads: every engine function may be called from any thread unless its
 * comment says otherwise. Functions marked "real-time safe" never allocate,
 * never make system calls and take at most the engine's own short locks.
 *
 * Ownership: the engine owns every buffer it allocates, for its whole life.
 * Engines are never destroyed; create one per process and keep it.
 */
#ifndef VEXDSP_H
#define VEXDSP_H

#include <stdint.h>

#if defined(VEXDSP_STATIC)
#  define VEX_API
#elif defined(_WIN32)
#  if defined(VEXDSP_BUILDING)
#    define VEX_API __declspec(dllexport)
#  else
#    define VEX_API __declspec(dllimport)
#  endif
#else
#  if defined(VEXDSP_BUILDING)
#    define VEX_API __attribute__((visibility("default")))
#  else
#    define VEX_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct Eng Eng;
typedef struct FX FX;

/* ---------------------------------------------------------------------------
 * Effects parameter block: P_COUNT floats indexed by P_*.
 * A switch is on when its value is strictly greater than 0.5.
 */
enum {
    P_DRIVE = 0,   /* drive amount; saturates above 0.001                  */
    P_BITS = 1,    /* bit depth, truncated; 1..15 reduce resolution         */
    P_DS = 2,      /* downsampling factor, truncated; >1 holds frames        */
    P_FTYPE = 3,   /* filter type: 0 none, 1 low-pass, 2 high-pass, else BP  */
    P_CUTOFF = 4,  /* cutoff in Hz, clamped to 20 .. 0.45*sr                 */
    P_RESO = 5,    /* resonance: Q = 0.707 * 2^(4.5*reso)                    */
    P_DTIME = 6,   /* delay time in seconds                                  */
    P_DFB = 7,     /* delay feedback, capped at 0.95                         */
    P_DTONE = 8,   /* delay tone: 1 unfiltered, 0 darkest                    */
    P_DPING = 9,   /* ping-pong switch                                       */
    P_DMIX = 10,   /* delay wet level                                        */
    P_VSIZE = 11,  /* reverb size                                            */
    P_VDAMP = 12,  /* reverb damping                                         */
    P_VMIX = 13,   /* reverb wet level                                       */
    P_MASTER = 14, /* master gain before the soft clipper                    */
    P_DRVON = 15,  /* drive stage switch                                     */
    P_FLTON = 16,  /* filter switch                                          */
    P_DLYON = 17,  /* delay switch                                           */
    P_REVON = 18,  /* reverb switch                                          */
    P_COUNT = 19
};

/* Slot parameter block: SP_COUNT floats indexed by SP_*. */
enum {
    SP_ROOT = 0, SP_TUNE = 1, SP_FINE = 2, SP_GAIN = 3, SP_PAN = 4,
    SP_START = 5, SP_END = 6, SP_LOOP = 7, SP_REVERSE = 8, SP_TRIGGER = 9,
    SP_ATTACK = 10, SP_DECAY = 11, SP_SUSTAIN = 12, SP_RELEASE = 13,
    SP_VELSENS = 14, SP_LSTART = 15, SP_LEND = 16, SP_XFADE = 17,
    SP_COUNT = 18
};

/* LFO parameter block: LP_COUNT floats indexed by LP_*. */
enum {
    LP_WAVE = 0, LP_RATE = 1, LP_DELAY = 2, LP_PITCH = 3, LP_VOLUME = 4,
    LP_CUTOFF = 5, LP_MODWHEEL = 6,
    LP_COUNT = 7
};

/* Queued control event kinds. */
enum {
    EV_ON = 1,     /* a = note, b = velocity          */
    EV_OFF = 2,    /* a = note                        */
    EV_CC = 3,     /* a = controller, b = value       */
    EV_BEND = 4,   /* a = 14-bit bend, centre 8192    */
    EV_ALLOFF = 5,
    EV_LOOP = 6    /* a = tape command TC_*, b = arg  */
};

/* Tape parameter block: TP_COUNT floats indexed by TP_*; per-track groups
 * are used as base + track (0..3). */
enum {
    TP_COMPI = 0,   /* punch offset, frames                               */
    TP_COMPE = 1,   /* record offset, frames                              */
    TP_MON = 2,     /* input monitoring switch                            */
    TP_INGAIN = 3,  /* input gain                                         */
    TP_OUTVOL = 4,  /* output volume before the output soft clipper       */
    TP_MET = 5,     /* metronome switch (on from 0.5)                     */
    TP_BPM = 6,     /* tempo; below 20 means 120                          */
    TP_BEATS = 7,   /* beats per bar; below 1 means 4                     */
    TP_CLICK = 8,   /* click volume                                       */
    TP_WIND = 9,    /* top winding speed; below 2 means 2                 */
    TP_ARM = 10,    /* + track: armed for recording                       */
    TP_IN = 14,     /* + track: input 0 left, 1 right, else mono mix      */
    TP_VOL = 18,    /* + track: playback volume                           */
    TP_PAN = 22,    /* + track: pan -1..1                                 */
    TP_MUTE = 26,   /* + track: mute switch                               */
    TP_SCRUB = 30,  /* winding sound switch                               */
    TP_MICMON = 31, /* monitoring switch while the microphone is on       */
    TP_COUNT = 32
};

/* Transport states. */
enum { TS_STOP = 0, TS_PLAY = 1, TS_FF = 2, TS_REW = 3 };

/* Transport commands for eng_tape. */
enum {
    TC_PLAY = 1, TC_STOP = 2, TC_REC = 3, TC_FF = 4, TC_REW = 5,
    TC_PAUSE = 6, TC_LOCATE = 7, TC_UNDO = 8, TC_CLEAR = 9
};

/* ---------------------------------------------------------------------------
 * Effects processor (usable on its own on any stereo audio).
 */

/* Creates a processor for sample rate sr (Hz). Returns NULL when sr is below
 * 160 Hz (the reverb lines would be empty) or memory cannot be obtained.
 * Allocates; not real-time safe. */
VEX_API FX* fx_create(int sr);

/* Frees a processor from fx_create. NULL does nothing. */
VEX_API void fx_destroy(FX* f);

/* Silences every memory of the processor (delay lines, reverb, filter
 * state). Real-time safe. f must come from fx_create. */
VEX_API void fx_clear(FX* f);

/* Processes n frames of L and R in place with parameter block p (P_COUNT
 * floats, read afresh for every chunk of at most 1024 frames). n <= 0 does
 * nothing. Real-time safe. Not safe for concurrent use on one processor.
 * On x86 subnormals are flushed to zero during the call; the caller's
 * floating-point mode is restored before it returns.
 * The drive stage's saturation uses the library's own tanh: within 1 ulp of
 * the exact value for every float by construction, and in fact correctly
 * rounded for all 2^32 of them (checked exhaustively). The C library's
 * tanhf is not (glibc's is up to 2 floats off), so the drive stage's output
 * may differ from one computed with tanhf by that error. The master stage's
 * soft clip (and the engine's output soft clip) use the same tanh, so beyond
 * the knee they too may differ from a tanhf-based clip by tanhf's own error
 * (at most 1 ulp of the clipped output). Results are the same bits on every
 * x86-64 CPU: the vector path (SSE2, or AVX2 where present) is chosen once
 * and changes only the speed. */
VEX_API void fx_process(FX* f, float* L, float* R, int n, const float* p);

/* ---------------------------------------------------------------------------
 * Engine creation and control.
 */

/* Creates an engine for sample rate sr (Hz) and block length block (frames,
 * 1..1024). Allocates everything the engine will ever use, including ten
 * minutes of four-track tape (mapped lazily: untouched pages cost nothing).
 * Returns NULL when block is outside 1..1024, sr is below 160, or memory
 * cannot be obtained. Starts no thread. */
VEX_API Eng* eng_create(int sr, int block);

/* Instrument events: queued (at most 511 pending; a full queue drops the
 * event silently) and applied in order at the start of the next block.
 * Real-time safe: one short queue lock, never waits for a render. */
VEX_API void eng_note_on(Eng* g, int note, int vel);
VEX_API void eng_note_off(Eng* g, int note);
VEX_API void eng_cc(Eng* g, int num, int val);
VEX_API void eng_bend(Eng* g, int val14);
VEX_API void eng_all_off(Eng* g);

/* Sets kit mode, voice limit (at most 8), kit base note and bend range in
 * semitones. Takes the engine lock: waits for a block being rendered. */
VEX_API void eng_config(Eng* g, int kit, int max_voices, int kit_base,
                        float bend_range);

/* Installs n mono samples for slot idx (0..16). The caller owns d and keeps
 * it valid until other data is installed for the slot. Voices of the slot
 * are removed at once. Out-of-range idx does nothing. Takes the engine lock. */
VEX_API void eng_set_slot_data(Eng* g, int idx, const float* d, int n);

/* Copies SP_COUNT floats into slot idx (0..16). Takes the engine lock. */
VEX_API void eng_set_slot_params(Eng* g, int idx, const float* p);

/* Copies LP_COUNT floats into the LFO block. Takes the engine lock. */
VEX_API void eng_set_lfo(Eng* g, const float* p);

/* Copies P_COUNT floats into the engine's effects block. Takes the engine
 * lock. */
VEX_API void eng_set_fx(Eng* g, const float* p);

/* Renders one block and writes 2 * block interleaved floats (left, right)
 * to out. While the engine is idle the block is a square wave of
 * +-1.01/32767 at half the sample rate. Takes the engine lock for the whole
 * block; real-time safe otherwise. Only one thread may render. */
VEX_API void eng_render(Eng* g, float* out);

/* Queues a tape transport command (TC_*) with its argument. Real-time safe. */
VEX_API void eng_tape(Eng* g, int cmd, int arg);

/* Interface versions. */
VEX_API int vexdsp_version(void);
VEX_API int nimdsp_version(void);

/* ---------------------------------------------------------------------------
 * Voices, playback kernel and engine status.
 */

/* Adds one block of a sampled voice to L and R (n frames each): reads the
 * region d[s .. e-1] (mono) at *pos + k * inc for frame k with linear
 * interpolation, forward from d[s] or, when reverse is non-zero, backward
 * from d[e-1]; loop non-zero wraps around the region, zero stops at its last
 * sample. The gain of frame k is (e0 + (e1 - e0) * (k + 1) / n) * amp, times
 * gl for L and gr for R. *pos (samples from the region's start in play
 * direction) is advanced by n * inc and reduced modulo the region length
 * when looping. Returns 1 when the voice has ended (a one-way region ran
 * out, the region is shorter than 2 samples, or d, pos, L or R is NULL),
 * else 0. Reads only d[s .. e-1] and writes only L/R[0 .. n-1] whatever
 * *pos, inc, e0 and e1 hold; n <= 0 writes nothing to L/R. The caller
 * provides e samples in d and 0 <= s. Keeps no state: real-time safe and
 * callable from any thread. */
VEX_API int voice_render(const float* d, int s, int e, double* pos, double inc,
                         int loop, int reverse, float e0, float e1, float amp,
                         float gl, float gr, float* L, float* R, int n);

/* Writes a snapshot of the engine to o and returns the number of floats
 * written. Entries 0..11: voice records, left and right output meter,
 * render load, idle flag, output underruns, device buffer frames, real-time
 * flag, device open flag, blocks produced, LFO value, LFO depth (backend
 * entries are 0 without the Linux backend). Then two entries per voice
 * record, oldest first, while they fit in max: its slot and its play
 * position as a fraction of the slot's length. max below 12 (or a NULL g
 * or o) writes nothing and returns 0. Takes the engine lock. */
VEX_API int eng_status(Eng* g, float* o, int max);

/* ---------------------------------------------------------------------------
 * Tape machine: storage, parameters and status.
 */

/* Tape capacity in frames per track (ten minutes at the engine rate) and
 * the number of envelope cells (one byte per 2048 frames) per track. Fixed
 * for the engine's life; no lock. NULL gives 0. */
VEX_API int64_t eng_tape_max(Eng* g);
VEX_API int64_t eng_tape_cells(Eng* g);

/* The live samples (eng_tape_max 16-bit frames) and envelope
 * (eng_tape_cells bytes, 0..255 = peak magnitude / 128) of track i (0..3),
 * owned by the engine and valid for its life; NULL for any other i. Reads
 * are not synchronised with recording: re-read after the track's version in
 * eng_tape_status changes. To save a track, copy its first hi frames. No
 * lock. */
VEX_API int16_t* eng_tape_data(Eng* g, int i);
VEX_API uint8_t* eng_tape_env(Eng* g, int i);

/* Copies n frames from d into the start of track i (0..3), cutting n at the
 * capacity; the track's length becomes n, its envelope is rebuilt and it
 * belongs to no take. Frames beyond n keep their old content. i out of
 * range, n < 1 or d NULL does nothing. Takes the engine lock; not
 * real-time safe (copies up to the whole track). */
VEX_API void eng_tape_load(Eng* g, int i, const int16_t* d, int64_t n);

/* Silences and empties all four tracks, stops the transport at once at
 * position 0 and drops the undo state. Takes the engine lock; not real-time
 * safe (clears every frame that held material). */
VEX_API void eng_tape_reset(Eng* g);

/* Copies TP_COUNT floats (the whole block, defaults included) into the tape
 * parameters; they apply from the next block. NULL does nothing. Takes the
 * engine lock. */
VEX_API void eng_tape_params(Eng* g, const float* p);

/* TP_COUNT (32). */
VEX_API int eng_tape_nparams(void);

/* Writes the 56-value tape status to o and returns 56; returns 0 and writes
 * nothing when max < 56 or o is NULL. Layout: 0 head position (frames),
 * 1 state TS_*, 2 paused, 3 record mode, 4 requested state, 5 requested
 * pause, 6 capacity, 7/8 input meters L/R, 9 capture open, 10 capture
 * period, 11 input ring fill, 12 input underruns, 13 input frames dropped,
 * 14 ring fill target, 15 microphone state (2 on in full duplex, 1 on,
 * 0.5 selected, 0.25 selected after full duplex failed, 0 not selected),
 * 16 capture reads, 17 capture peak, 18 capture channels, 19 input drift
 * (ppm), 20 undo state (0 none, 1 undoable, 2 undone), 21 take in progress,
 * 22 tape output gain, 23 frames rendered; then per track i, from 24 + 8i:
 * length hi, window open, meter, version, in the undoable take, window
 * start (-1 closed), window end (-1 open-ended), take number (-1 none).
 * Takes the engine lock: a consistent snapshot at a block boundary. */
VEX_API int eng_tape_status(Eng* g, double* o, int max);

/* ---------------------------------------------------------------------------
 * Live input.
 */

/* Appends n stereo frames (2 * n floats, interleaved left/right, full scale
 * +-1.0, at the engine rate) from st to the input ring, 32768 frames long.
 * Frames beyond the free space are not written; n <= 0 or a NULL st does
 * nothing. The caller keeps st. Takes no lock and is real-time safe. Exactly
 * one thread at a time may push (never while a capture device is open); it
 * may run alongside the thread that renders. The engine's resampler
 * follows a producer clock that runs fast or slow by up to 1.2 %: offsets of
 * a few hundred ppm settle within about 20 s without underruns; offsets near
 * 1 % take a minute or more and settle only when pushes are small (about
 * 128 frames or fewer); a slow producer pushing larger chunks keeps
 * underrunning. */
VEX_API void eng_in_push(Eng* g, const float* st, int n);

#ifdef __cplusplus
}
#endif

#endif /* VEXDSP_H */
