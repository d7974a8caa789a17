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
 * floating-point mode is restored before it returns. */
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

/* ---------------------------------------------------------------------------
 * Tape machine: storage, parameters and status.
 */

/* ---------------------------------------------------------------------------
 * Live input.
 */

#ifdef __cplusplus
}
#endif

#endif /* VEXDSP_H */
