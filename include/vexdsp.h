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

#include "vexdsp_params.h"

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
 * Parameter blocks.
 *
 * Every setter (eng_set_fx, eng_tape_params, eng_set_slot_params,
 * eng_set_lfo) replaces the WHOLE block, so start from the defaults below
 * rather than from zeros: an all-zero effects block has a master gain of 0
 * and silences the output.
 *
 *     float fx[P_COUNT] = VEXDSP_FX_DEFAULTS;
 *     fx[P_REVON] = 1;
 *     eng_set_fx(g, fx);
 *
 * Each entry below gives: meaning and unit [default; range]. A switch is on
 * when its value is greater than 0.5; integer values are truncated toward
 * zero. No value can make the output NaN or infinite or stall a render:
 * values are held within the stated range where they are used, and a NaN
 * counts as the default. Values inside the ranges are used exactly as given.
 */

/* Effects parameter block: P_COUNT floats indexed by P_*. */
enum {
    P_DRIVE = 0,   /* drive amount: gain 1 + 30*drive^2 into tanh
                      [0; 0 .. 100, up to 0.001 leaves the signal clean]    */
    P_BITS = 1,    /* bit depth, truncated: 1 .. 15 reduce the resolution to
                      steps of 1/2^(bits-1), other values do nothing [16]   */
    P_DS = 2,      /* downsampling factor, truncated: above 1 each captured
                      frame is held that many frames [1]                    */
    P_FTYPE = 3,   /* filter type, truncated: 0 none, 1 low-pass, 2 high-pass,
                      any other value band-pass [0]                         */
    P_CUTOFF = 4,  /* filter cutoff, Hz [18000; 20 .. 0.45*sr]              */
    P_RESO = 5,    /* resonance: Q = 0.707 * 2^(4.5*reso), 0.707 at 0 and 16
                      at 1 [0; -1 .. 2]                                     */
    P_DTIME = 6,   /* delay time, seconds [0; 16 .. 262140 samples]; a
                      switched-off delay stops after time + 0.3 s of quiet  */
    P_DFB = 7,     /* delay feedback; negative inverts each repeat
                      [0; -0.95 .. 0.95]                                    */
    P_DTONE = 8,   /* delay tone: 1 leaves the echoes unfiltered, 0 darkest
                      [0; 0 .. 1]                                           */
    P_DPING = 9,   /* ping-pong switch [0]                                  */
    P_DMIX = 10,   /* delay wet level, linear [0; -1000 .. 1000]            */
    P_VSIZE = 11,  /* reverb size: comb feedback 0.7 + 0.28*size [0; 0 .. 1] */
    P_VDAMP = 12,  /* reverb damping [0; 0 .. 1]                            */
    P_VMIX = 13,   /* reverb wet level, linear, times 3 [0; -1000 .. 1000]  */
    P_MASTER = 14, /* master gain before the soft clipper, linear
                      [1; -1000 .. 1000]                                    */
    P_DRVON = 15,  /* drive stage switch (drive, bits and downsampling) [0] */
    P_FLTON = 16,  /* filter switch [0]                                     */
    P_DLYON = 17,  /* delay switch [0]                                      */
    P_REVON = 18,  /* reverb switch [0]                                     */
    P_COUNT = 19
};

/* Slot parameter block: SP_COUNT floats indexed by SP_*. A slot that was
 * never set holds all zeros (VEXDSP_SLOT_DEFAULTS): an empty region and a
 * gain of 0. The engine reads these when a note starts a voice record (see
 * eng_note_on: the engine itself plays no voice). */
enum {
    SP_ROOT = 0,     /* root note; stored, read by no operation [0]         */
    SP_TUNE = 1,     /* tuning; stored, read by no operation [0]            */
    SP_FINE = 2,     /* fine tuning; stored, read by no operation [0]       */
    SP_GAIN = 3,     /* voice gain, linear [0]                              */
    SP_PAN = 4,      /* pan, -1 left .. 1 right [0]                         */
    SP_START = 5,    /* region start, fraction of the slot's length
                        [0; 0 .. 1]                                         */
    SP_END = 6,      /* region end, fraction of the slot's length [0; 0 .. 1] */
    SP_LOOP = 7,     /* non-zero: the voice loops [0]                       */
    SP_REVERSE = 8,  /* non-zero: the region plays backwards [0]            */
    SP_TRIGGER = 9,  /* non-zero: one-shot, ignores note-off, never loops [0] */
    SP_ATTACK = 10,  /* attack; stored, read by no operation [0]            */
    SP_DECAY = 11,   /* decay; stored, read by no operation [0]             */
    SP_SUSTAIN = 12, /* sustain; stored, read by no operation [0]           */
    SP_RELEASE = 13, /* release time, seconds; below 0.002 counts as
                        0.002 [0]                                           */
    SP_VELSENS = 14, /* velocity sensitivity, 0 ignores velocity .. 1 [0]   */
    SP_LSTART = 15,  /* loop start, fraction of the slot's length [0; 0 .. 1] */
    SP_LEND = 16,    /* loop end, fraction of the slot's length [0; 0 .. 1] */
    SP_XFADE = 17,   /* loop crossfade, fraction of the loop length [0]     */
    SP_COUNT = 18
};

/* LFO parameter block: LP_COUNT floats indexed by LP_*. The engine keeps the
 * block and restarts the LFO at a note-on that finds no live voice; no
 * stage reads these values in this version. */
enum {
    LP_WAVE = 0,     /* waveform [0]                                        */
    LP_RATE = 1,     /* rate, Hz [5]                                        */
    LP_DELAY = 2,    /* delay [0]                                           */
    LP_PITCH = 3,    /* depth on pitch [0]                                  */
    LP_VOLUME = 4,   /* depth on volume [0]                                 */
    LP_CUTOFF = 5,   /* depth on the filter cutoff [0]                      */
    LP_MODWHEEL = 6, /* depth from the modulation wheel [0]                 */
    LP_COUNT = 7
};

/* Kinds of the engine's event queue, one per queuing call. No function takes
 * them: they name what eng_note_on (EV_ON), eng_note_off (EV_OFF), eng_cc
 * (EV_CC), eng_bend (EV_BEND), eng_all_off (EV_ALLOFF) and eng_tape
 * (EV_LOOP) queue; the queue is applied in call order at the next block. */
enum {
    EV_ON = 1,     /* a = note, b = velocity          */
    EV_OFF = 2,    /* a = note                        */
    EV_CC = 3,     /* a = controller, b = value       */
    EV_BEND = 4,   /* a = 14-bit bend, centre 8192    */
    EV_ALLOFF = 5,
    EV_LOOP = 6    /* a = tape command TC_*, b = arg  */
};

/* Tape parameter block: TP_COUNT floats indexed by TP_*; per-track groups
 * are used as base + track (0..3). Linear gains (input, output, click,
 * track volumes) are held within -1000 .. 1000. */
enum {
    TP_COMPI = 0,   /* punch offset, frames: punch points lie this far behind
                       the head [0; -10 s .. 10 s]                          */
    TP_COMPE = 1,   /* record offset, frames: input is written this far
                       behind the head [0; -10 s .. 10 s]                   */
    TP_MON = 2,     /* input monitoring switch [1]                          */
    TP_INGAIN = 3,  /* input gain, linear [1]                               */
    TP_OUTVOL = 4,  /* output volume before the output soft clipper,
                       linear [1]                                           */
    TP_MET = 5,     /* metronome switch, on from 0.5 [0]                    */
    TP_BPM = 6,     /* tempo, beats per minute; below 20 means 120
                       [120; 20 .. 1000]                                    */
    TP_BEATS = 7,   /* beats per bar, truncated; below 1 means 4 [4]        */
    TP_CLICK = 8,   /* click volume, linear [0]                             */
    TP_WIND = 9,    /* top winding speed, times the play speed; below 2
                       means 2 [30]                                         */
    TP_ARM = 10,    /* + track: armed for recording [0]                     */
    TP_IN = 14,     /* + track: input, truncated: 0 left, 1 right, other
                       values the mono mix [2]                              */
    TP_VOL = 18,    /* + track: playback volume, linear [0.8]               */
    TP_PAN = 22,    /* + track: pan, -1 left .. 1 right [0]                 */
    TP_MUTE = 26,   /* + track: mute switch [0]                             */
    TP_SCRUB = 30,  /* winding sound switch [0]                             */
    TP_MICMON = 31, /* monitoring switch used instead of TP_MON while the
                       microphone is on [0]                                 */
    TP_COUNT = 32
};

/* Default blocks: exactly what eng_create installs, taken from the
 * parameter table (vexdsp_params.h: each parameter's name, unit, default and
 * ranges). Initialisers for C and C++, e.g.
 * float p[P_COUNT] = VEXDSP_FX_DEFAULTS; */
#define VEXDSP_FX_DEFAULTS { VEXDSP_FX_PARAMS(VEXDSP_DEF_OF) }
#define VEXDSP_TAPE_DEFAULTS { VEXDSP_TAPE_PARAMS(VEXDSP_DEF_OF) }
#define VEXDSP_SLOT_DEFAULTS { VEXDSP_SLOT_PARAMS(VEXDSP_DEF_OF) }
#define VEXDSP_LFO_DEFAULTS { VEXDSP_LFO_PARAMS(VEXDSP_DEF_OF) }

/* Transport states. */
enum { TS_STOP = 0, TS_PLAY = 1, TS_FF = 2, TS_REW = 3 };

/* Transport commands for eng_tape(g, cmd, arg). Only TC_LOCATE and TC_CLEAR
 * read arg; the others ignore it. */
enum {
    TC_PLAY = 1,   /* play                                                  */
    TC_STOP = 2,   /* stop; a take ends at its punch-out point              */
    TC_REC = 3,    /* play and record on the armed tracks                   */
    TC_FF = 4,     /* fast forward; again before it starts cancels it       */
    TC_REW = 5,    /* rewind; again before it starts cancels it             */
    TC_PAUSE = 6,  /* pause or resume play                                  */
    TC_LOCATE = 7, /* arg = tape frame, clamped to 0 .. capacity; only
                      while stopped                                         */
    TC_UNDO = 8,   /* undo the last take, or redo it when undone. Applied
                      65536 frames per block over all tracks (about nine
                      seconds for a ten-minute four-track take at 48 kHz):
                      playback hears the result at once, and a track's
                      version in eng_tape_status changes when its data and
                      envelope are final. Presses in a row cost at most one
                      exchange; an even number leaves the tape as it was    */
    TC_CLEAR = 9   /* arg = track 0..3: silences and empties it at once; the
                      samples are zeroed 65536 frames per block like an
                      undo, and the track's version changes when they are   */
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
 * nothing. Every parameter value gives finite output for finite input (see
 * the ranges at P_*); a stage whose memory took in NaN or infinite input
 * clears that memory within a chunk or two, so one bad block does not last.
 * Real-time safe. Not safe for concurrent use on one processor.
 * On x86 subnormals are flushed to zero during the call; the caller's
 * floating-point mode is restored before it returns.
 * The drive stage's saturation uses the library's own tanh: within 1 ulp of
 * the exact value for every float (checked exhaustively over all 2^32), at
 * most one float from the correctly rounded value. The C library's tanhf has
 * its own error (glibc's is up to 2 floats off), so the drive stage's output
 * may differ from one computed with tanhf by the two errors together. The
 * master stage's soft clip (and the engine's output soft clip) use the same
 * tanh, so beyond the knee they too may differ from a tanhf-based clip by
 * those errors (at most about 1 ulp of the clipped output). Results are the
 * same bits on every x86-64 CPU: the vector path (SSE2, or AVX2 where
 * present) is chosen once and changes only the speed. */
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
 * Real-time safe: one short queue lock, never waits for a render.
 *
 * Notes make no sound in the engine's output: this is by design. The block
 * cycle keeps a voice table for the host and renders none of it; a host that
 * installs slot data, sets a slot's gain and region and sends a note hears
 * exact silence while eng_status lists the voice. What the table does: a
 * note-on picks the slot (kit mode: pad note - kit_base + 1; melodic mode:
 * slot 0), ignores slots with fewer than 2 samples, chokes the pad's earlier
 * voices in kit mode, releases the oldest live voice beyond the voice limit,
 * and records the voice's region, loop, direction, gain (SP_GAIN times the
 * velocity response) and pan; note-off, the sustain pedal (64), all sound off
 * (120), all notes off (123) and eng_all_off mark voices released; eng_status
 * reports each record's slot and start position. Nothing moves a voice's
 * position or envelope or removes a finished voice: a record leaves the table
 * only when a thirteenth note needs its place or its slot's data change.
 * A host that wants to hear notes plays them itself with voice_render,
 * keeping per voice what the table does not give it (see voice_render). */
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
 * are removed at once. Out-of-range idx does nothing. Takes the engine lock.
 * The data feed the voice table only: the engine never plays them, so notes
 * on this slot stay silent in eng_render's output (see eng_note_on); the
 * host renders them with voice_render from the same d it keeps here. */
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
 * +-1.01/32767 at half the sample rate (one 16-bit step, inaudible) rather
 * than zeros: some outputs (HDMI, USB and Bluetooth sinks, amplifiers with
 * auto-mute) power down or mute on exact digital silence and cut off the
 * first sound when it resumes. Takes the engine lock for the whole block;
 * real-time safe otherwise. Its cost is bounded whatever the parameters and
 * commands: the winding sound reads at most 64 tape frames per track and
 * output frame, undo, redo and clear are spread over blocks (TC_UNDO,
 * TC_CLEAR), the record offsets are held within 10 s, and every other loop
 * runs over the block, the voices or the queue (511 events). Only one
 * thread may render. */
VEX_API void eng_render(Eng* g, float* out);

/* Makes present, ahead of time, the memory that eng_render is about to touch
 * for the first time, so that no render waits for the system to supply a
 * page (the tape is mapped lazily: a first touch costs a page fault, tens of
 * microseconds or more, inside the block). It prepares a window around
 * where the tape is going: about two seconds ahead of the head (a pending
 * TC_LOCATE counts) on every track with material there; on armed tracks
 * from the record offset on, with their undo copies; ahead in the winding
 * direction, times the winding speed, while the winding sound is on; the
 * next slices of a clear being carried out; the delay lines while the delay
 * runs. Nothing else is touched: tape the head never reaches, and tape
 * beyond a track's material that only plays back (it plays as silence
 * without being read), still cost no memory. Changes no sample and no
 * state a render sees. Returns the number of memory pages it asked the
 * system for: 0 when the window was ready, when g is NULL, or when another
 * call is under way (one runs at a time; the others return at once).
 * A host that calls eng_render itself should call this from a thread that
 * is not real-time, regularly while the engine runs (after every few blocks
 * or every 10 to 100 ms), and right after queuing a TC_LOCATE or arming a
 * track, so that the first blocks at the new place are ready too. The Linux
 * writer thread (eng_start) does the same by itself after every block, a
 * bounded amount each time. Takes the engine lock briefly (and the queue
 * lock); may make system calls and take page faults itself: not real-time
 * safe. */
VEX_API int eng_prefault(Eng* g);

/* Queues a tape transport command (TC_*) with its argument. Real-time safe. */
VEX_API void eng_tape(Eng* g, int cmd, int arg);

/* Interface versions, for hosts that check what they loaded:
 * vexdsp_version is this library's own interface revision (1);
 * nimdsp_version is the revision of the nimdsp host interface that the
 * library implements (5), for hosts written against that interface. */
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
 * out, the region is shorter than 2 samples, d, pos, L or R is NULL, or the
 * position or step is not finite or would leave the finite range within
 * the block; then nothing is written to L/R, and a non-finite *pos is set
 * to 0), else 0. Reads only d[s .. e-1] and writes only L/R[0 .. n-1] whatever
 * *pos, inc, e0 and e1 hold; n <= 0 writes nothing to L/R. The caller
 * provides e samples in d and 0 <= s. Keeps no state: real-time safe and
 * callable from any thread.
 *
 * This is how a host hears the notes that the engine only records in its
 * voice table (see eng_note_on). The table exposes no note, envelope stage
 * or level, so the host keeps its own voices, started and released by the
 * same events it sends, and per voice everything the kernel takes:
 * - d: the slot's samples, as installed with eng_set_slot_data;
 * - s, e: the region as the table computes it from the slot's n samples:
 *   s = (int)(SP_START * n + 0.001), e = (int)(SP_END * n + 0.001), then
 *   e at least s + 2 and at most n, s at most e - 2 and at least 0;
 * - *pos and inc: its own play position (the table's never moves) and step
 *   (1.0 plays at the recorded rate; tuning is the host's choice);
 * - e0, e1: the envelope level at each block's start and end, with the
 *   release after a note-off (SP_RELEASE seconds) and the end of the voice;
 * - amp = SP_GAIN * ((1 - SP_VELSENS) + SP_VELSENS * (vel / 127)^1.5) and
 *   gl = sqrt(2) cos(a), gr = sqrt(2) sin(a) with a = (SP_PAN + 1) pi / 4.
 * Render into buffers of the host's own and add them to eng_render's
 * output: these voices do not pass through the engine's effects chain. */
VEX_API int voice_render(const float* d, int s, int e, double* pos, double inc,
                         int loop, int reverse, float e0, float e1, float amp,
                         float gl, float gr, float* L, float* R, int n);

/* Writes a snapshot of the engine to o and returns the number of floats
 * written. Entries 0..11 (ST_*): voice records (entries of the voice table,
 * which no block plays: released and silent voices count too, see
 * eng_note_on), left and right output meter,
 * render load, idle flag, output underruns, device buffer frames, real-time
 * flag, device open flag, blocks produced, LFO value, LFO depth (backend
 * entries are 0 without the Linux backend). Then two entries per voice
 * record, oldest first, while they fit in max: its slot and its play
 * position as a fraction of the slot's length (where the voice starts in
 * the slot: the engine never advances it, so a host that plays the voice
 * keeps its own position). max below 12 (or a NULL g or o) writes nothing
 * and returns 0. Takes the engine lock. */
VEX_API int eng_status(Eng* g, float* o, int max);

/* Entries of eng_status. */
enum {
    ST_VOICES = 0,    /* voice records in the table                         */
    ST_PEAK_L = 1,    /* output meter, left                                 */
    ST_PEAK_R = 2,    /* output meter, right                                */
    ST_LOAD = 3,      /* render load: fraction of the block period (thread
                         CPU time of the Linux writer)                      */
    ST_IDLE = 4,      /* 1 while the engine is idle                         */
    ST_UNDERRUNS = 5, /* output underruns (device write failures)           */
    ST_BUFFER = 6,    /* device buffer, frames                              */
    ST_RT = 7,        /* writer at real-time priority (1/0)                 */
    ST_OPEN = 8,      /* output device open (1/0)                           */
    ST_BLOCKS = 9,    /* blocks produced                                    */
    ST_LFO = 10,      /* LFO value                                          */
    ST_LFO_DEPTH = 11,/* LFO depth                                          */
    ST_COUNT = 12,    /* entries before the voice records; the smallest max */
    /* Voice record k (0 oldest) from ST_COUNT + ST_VOICE_SIZE * k, which
       ST_AT(k, entry) gives:                                               */
    ST_VOICE_SLOT = 0, /* + record: its slot                                */
    ST_VOICE_POS = 1,  /* + record: its position, fraction of the slot      */
    ST_VOICE_SIZE = 2
};
#define ST_AT(record, entry) (ST_COUNT + ST_VOICE_SIZE * (record) + (entry))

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
 * nothing when max < 56 or o is NULL. Layout (named by TST_* and TRK_*
 * below): 0 head position (frames),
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

/* Entries of eng_tape_status. */
enum {
    TST_HEAD = 0,          /* head position, frames                         */
    TST_STATE = 1,         /* transport state TS_*                          */
    TST_PAUSED = 2,        /* paused (1/0)                                  */
    TST_RECORD = 3,        /* record mode (1/0)                             */
    TST_WANT_STATE = 4,    /* requested state TS_*                          */
    TST_WANT_PAUSED = 5,   /* requested pause (1/0)                         */
    TST_CAPACITY = 6,      /* capacity, frames per track                    */
    TST_IN_L = 7,          /* input meter, left                             */
    TST_IN_R = 8,          /* input meter, right                            */
    TST_CAP_OPEN = 9,      /* capture device open (1/0)                     */
    TST_CAP_PERIOD = 10,   /* capture period, frames                        */
    TST_RING_FILL = 11,    /* input ring fill, frames                       */
    TST_IN_UNDERRUNS = 12, /* input underruns                               */
    TST_IN_DROPPED = 13,   /* input frames dropped                          */
    TST_RING_TARGET = 14,  /* ring fill target, frames                      */
    TST_MIC = 15,          /* microphone state: 2 on in full duplex, 1 on,
                              0.5 selected, 0.25 selected after full duplex
                              failed, 0 not selected                        */
    TST_CAP_READS = 16,    /* capture reads                                 */
    TST_CAP_PEAK = 17,     /* capture peak (decaying meter)                 */
    TST_CAP_CHANNELS = 18, /* capture channels                              */
    TST_DRIFT = 19,        /* input drift, ppm                              */
    TST_UNDO = 20,         /* undo state: 0 none, 1 undoable, 2 undone      */
    TST_TAKE = 21,         /* take in progress (1/0)                        */
    TST_OUT_GAIN = 22,     /* tape output gain                              */
    TST_FRAMES = 23,       /* frames rendered                               */
    TST_TRACK = 24,        /* first entry of track 0's group                */
    TST_TRACK_SIZE = 8,    /* entries per track group                       */
    TST_COUNT = 56         /* entries in all; the smallest max              */
};

/* Entries of a track's group in eng_tape_status, from TST_TRACK +
 * TST_TRACK_SIZE * track; TST_AT(track, entry) gives the index. */
enum {
    TRK_LENGTH = 0,    /* length hi, frames                                 */
    TRK_WINDOW = 1,    /* recording window open (1/0)                       */
    TRK_METER = 2,     /* meter                                             */
    TRK_VERSION = 3,   /* version: changes when data and envelope change    */
    TRK_UNDOABLE = 4,  /* in the undoable take (1/0)                        */
    TRK_WIN_START = 5, /* window start, frames (-1 closed)                  */
    TRK_WIN_END = 6,   /* window end, frames (-1 open-ended)                */
    TRK_TAKE = 7       /* take number (-1 none)                             */
};
#define TST_AT(track, entry) (TST_TRACK + TST_TRACK_SIZE * (track) + (entry))

/* ---------------------------------------------------------------------------
 * Live input.
 */

/* Appends n stereo frames (2 * n floats, interleaved left/right, full scale
 * +-1.0, at the engine rate) from st to the input ring, 32768 frames long.
 * A non-finite sample (NaN, infinity) enters the ring as silence.
 * Frames beyond the free space are not written; n <= 0 or a NULL st does
 * nothing. The caller keeps st. Takes no lock and is real-time safe. Exactly
 * one thread at a time may push (never while a capture device is open); it
 * may run alongside the thread that renders. The engine's resampler
 * follows a producer clock that runs fast or slow by up to 1.2 % (its read
 * step is held within 0.985 ... 1.012), measured at 48 kHz with
 * 256-frame blocks: offsets of a few hundred ppm settle within about 20 s
 * without underruns; a producer 1 % fast settles within 35 s without one;
 * a producer 1 % to 1.2 % slow underruns 9 to 21 times within the first
 * 36 s (pushes of 16 to 480 frames, or one block per render) and not after,
 * since each underrun steers the resampler toward slower reading. The
 * reported drift (eng_tape_status entry TST_DRIFT) then averages to the true offset
 * within a few ppm; with large pushes it wobbles around it from block to
 * block (up to about 200 ppm with pushes of 32 to 480 frames, 800 ppm with
 * one 256-frame block per render at small offsets). A producer that
 * pauses costs one underrun and silence until the ring has refilled.
 * Bursty sides (Linux: a capture period or an output device period longer
 * than a block, as through a sound server, where the writer renders a
 * period of blocks back to back): the controller acts on the lowest fill
 * over one such cycle rather than the fill at each block, so that an
 * on-time but bursty pair reads at the nominal rate; it starts (and cuts an
 * over-full ring back) with the rest of a cycle on top of its aim, and the
 * first time keeps no more than that; its target is at least two output
 * periods; it leaves alone an error within two capture periods (or blocks)
 * of the aim, and its integral gain and its step down after an underrun are
 * scaled by block / target. Steady sides keep the behaviour above exactly. */
VEX_API void eng_in_push(Eng* g, const float* st, int n);

/* ---------------------------------------------------------------------------
 * Input tap and microphone switch.
 */

/* Switches the input tap: while on, the capture thread (Linux) appends a
 * mono copy of every captured frame at the engine rate (the left channel,
 * the right channel or their average, following the capture mode) to a
 * 65536-sample tap. Switching from off to on first discards what is still
 * unread; switching on while on, or off, discards nothing. When the host
 * does not read in time, newly captured samples are lost and the oldest
 * stay. Nothing writes into the tap in the Windows build. No lock; one host
 * thread at a time may use eng_tap and eng_tap_read. */
VEX_API void eng_tap(Eng* g, int on);

/* Copies up to max tap samples, oldest first, to out and returns how many
 * were copied (0 when the tap is empty, max <= 0, or out is NULL; nothing
 * is consumed then). Works whether the tap is on or off, so the remainder
 * can be drained after switching it off. No lock; real-time safe. */
VEX_API int eng_tap_read(Eng* g, float* out, int max);

/* Selects (on != 0) or deselects the microphone as live input. Selecting
 * clears the remembered full-duplex failure, so the next opening tries full
 * duplex again; the render cycle then requests the microphone at the end of
 * every block: always while full duplex is possible or untried, otherwise
 * only while a recording could capture it (record mode with an armed track,
 * or a punch window pending). Deselecting withdraws the request at once.
 * The Linux writer thread opens the microphone; the Windows build only
 * reports the selection in the tape status (TST_MIC). No lock. */
VEX_API void eng_mic(Eng* g, int on);

/* ---------------------------------------------------------------------------
 * Line input capture (Linux build only; the Windows DLL has none of these:
 * there the host supplies input with eng_in_push).
 *
 * A capture thread reads a line input from any ALSA capture device, decodes
 * it to float, converts its rate to the engine's when the device runs at
 * another rate, and feeds the input ring (what the tape records and
 * monitors) and, while it is on, the input tap. While a capture device is
 * open (tape status TST_CAP_OPEN) the host must not call eng_in_push: the ring
 * takes one producer at a time. The thread prints one line per event on the
 * standard error stream ("capture: opened ...", "capture: closed",
 * "capture: can't open (...), retrying every second", "capture: read
 * failed: ... (unplugged?)") and nothing else.
 */
#if defined(__linux__)

/* Captures from the first usable device of dev: ALSA device names separated
 * by '\n', tried in order (empty lines are skipped, at most 511 characters
 * are kept), for example "hw:1,0\nplughw:1,0\ndefault". NULL or "" closes
 * the open device and leaves the thread idle. mode: 0 the left channel only
 * (on both sides of the ring), 1 the right channel only, any other value
 * stereo; it applies from the next read, without reopening. Each call makes
 * the thread close its device and open the new list; the first call starts
 * the thread (FIFO real-time priority 52 when allowed), which then runs for
 * the process. Per device the thread tries the preferred format of
 * eng_cap_config with 2 and then 1 channels, then S16_LE with 2 and 1; a
 * device that does not open at all is skipped without trying its other
 * formats. It reads one device period at a time (the period the device
 * reports when within 1 .. 4096 frames, else 128) with a 6 ms latency asked
 * for; when the output's period (eng_start) is longer than 6 ms it asks for
 * one and a half output periods instead, reopens when the output reopens
 * with a longer period, and says so at the end of the opened line ("(asked
 * for N to cover the output's P-frame period)"). When no device opens, the list is tried again every second; a device
 * lost while reading is closed and the list reopened after 500 ms. While
 * the writer plays and either side moves audio in pieces longer than a
 * block (a sound server), the writer works out the round trip from its
 * output back into the input (the devices' delays and the ring's fill) and,
 * outside takes and from 1 s after the input started, moves the input by
 * whole capture periods (up to two) to the step nearest a positive record
 * offset (TP_COMPE): a server's newly opened streams may have a round trip
 * whole periods off the last, and this keeps overdubs on a calibrated one.
 * Returns 1 on success; 0 when libasound or one of its functions is
 * missing or the thread cannot be created. Any thread. */
VEX_API int eng_cap_open(Eng* g, const char* dev, int mode);

/* Preferred sample format: "S16_LE", "S24_LE" (24 bits in 4 bytes, the top
 * byte ignored), "S32_LE" or "S24_3LE" (3 bytes); any other name counts as
 * S16_LE (at most 15 characters kept; NULL counts as ""). rate: device rate
 * in Hz, or 0 or less for the engine rate. A device opened at another rate
 * is converted to the engine rate by linear interpolation ("converted to the
 * app rate in the engine" in the opened line). Applies at the next opening
 * (after eng_cap_open, or when the thread reopens after a failure). Any
 * thread. */
VEX_API void eng_cap_config(Eng* g, const char* fmt, int rate);

/* The latest capture failure, "" while a device is open or after a device
 * change: "NAME: TEXT" for a device that would not open, "NAME FORMAT Nch
 * RATEHz: TEXT" for one that refused a format, channel count or rate,
 * "read failed: TEXT" for a device lost while reading (TEXT is libasound's
 * error text). Copied for the calling thread: the pointer stays valid and
 * unchanged until the same thread calls eng_cap_error again. */
VEX_API const char* eng_cap_error(Eng* g);

/* Writes five values to o: 0/1 the left and right peak magnitudes (full
 * scale 1.0) held since the previous call, taken from the device's own
 * channels before the capture mode applies (a mono device reports its
 * channel on both); 2 the channel count, 3 the rate in Hz and 4 the ALSA
 * format number (2 S16_LE, 6 S24_LE, 10 S32_LE, 32 S24_3LE) of the device
 * that opened last (0 before any; kept after it closes). Resets both held
 * peaks: a second call right after reports 0 unless a read came between;
 * no peak is lost between two calls. Any thread; no lock. The decaying
 * capture meter, read count, period and channels are in eng_tape_status
 * (TST_CAP_PEAK, TST_CAP_READS, TST_CAP_PERIOD, TST_CAP_CHANNELS). */
VEX_API void eng_cap_levels(Eng* g, double* o);

/* Values of eng_cap_levels. */
enum {
    CL_PEAK_L = 0,   /* held peak, left                                     */
    CL_PEAK_R = 1,   /* held peak, right                                    */
    CL_CHANNELS = 2, /* channel count of the device that opened last        */
    CL_RATE = 3,     /* its rate, Hz                                        */
    CL_FORMAT = 4,   /* its ALSA format number                              */
    CL_COUNT = 5
};

#endif /* __linux__ */

/* ---------------------------------------------------------------------------
 * Linux audio output (Linux build only; the Windows DLL has none of these:
 * there the host renders with eng_render).
 *
 * The library binds libasound ("libasound.so.2") at run time and never links
 * it, so engines work on machines without it; only eng_start fails there.
 */
#if defined(__linux__)

/* Starts the engine's writer thread, which renders every block and plays it
 * through the first usable ALSA device of devs: device names separated by
 * '\n', tried in order (empty lines are skipped, at most 255 characters are
 * kept, NULL counts as an empty list). frames is the wanted device buffer in
 * frames (latency frames * 1e6 / sr microseconds). The writer asks for FIFO
 * real-time priority 50 and runs at normal priority when refused (status
 * entry ST_RT). When no device opens it retries every 500 ms. Returns 1 when the
 * writer started; 0 when libasound or one of its functions is missing (never
 * retried in the process), when the thread cannot be created, or when this
 * engine's writer already runs (it carries on unchanged). The writer runs
 * until the process ends; do not call eng_render while it runs. Any thread. */
VEX_API int eng_start(Eng* g, const char* devs, int frames);

/* Sets the wanted device buffer in frames. A different value makes the
 * writer close the device and open it again with that size before its next
 * block; the same value changes nothing. Any thread; returns at once. */
VEX_API void eng_set_buffer(Eng* g, int frames);

/* on != 0: asks the writer to release the output device (nothing is rendered
 * while paused) and waits up to about 1 s for it: returns 1 once the device
 * is released (within about one block plus 10 ms), 0 without an answer (for
 * example when the writer never started). on == 0: lets the writer open the
 * device again at its next iteration and returns 1 at once. Any thread, one
 * at a time. */
VEX_API int eng_pause(Eng* g, int on);

/* The name of the device that opened last ("" before the first opening).
 * The text is copied for the calling thread: the pointer stays valid and
 * unchanged until the same thread calls eng_device again. Any thread. */
VEX_API const char* eng_device(Eng* g);

/* The latest output-device failure, "" when the last opening succeeded and no
 * write failed since: "NAME: TEXT" or "NAME set_params: TEXT" for a device
 * that would not open, "write failed: TEXT" for a device lost while playing
 * (TEXT is libasound's error text). Copied for the calling thread like
 * eng_device's text (valid until this thread calls eng_error again). */
VEX_API const char* eng_error(Eng* g);

/* The period in frames that the device reported at the last opening (0
 * before). Any thread. Device state in eng_status: ST_UNDERRUNS write
 * failures, ST_BUFFER device buffer in frames, ST_RT real-time priority
 * (1/0), ST_OPEN device open (1/0), ST_BLOCKS blocks played, ST_LOAD render
 * load (fraction of the block period, thread CPU time). */
VEX_API int eng_period(Eng* g);

/* The microphone (selected with eng_mic) is read by the writer thread in
 * step with the output, one block per block, from the first sound card:
 * "hw:0,0", then "plughw:0,0", mono before stereo (a stereo microphone's
 * left channel is used), 20, 40 or 80 ms. When the output opens beside it
 * (full duplex) the output is primed with floor(buffer / block) - 1 silent
 * blocks and fades in over four blocks, and recordings are placed the
 * microphone period plus one block earlier to cancel the round trip.
 * Otherwise (half duplex) the output fades out and closes while the
 * microphone records, and fades back in afterwards. Failures are in
 * eng_cap_error ("mic DEVICE: TEXT", "mic DEVICE Nch Lms: TEXT"); blocks
 * larger than 4096 frames (stereo) or 8192 (mono) are refused. The writer
 * prints one line per event on the standard error stream: "mic: opened ...",
 * "mic: can't open (...)", "mic: recording, speaker closed", "mic: done,
 * speaker back on", "mic: closed (output stays on)", "mic: read failed: ...",
 * "full-duplex: yes, output ...", "full-duplex: no (...), the speaker goes
 * quiet while it records". A pause holds the microphone open unread; a
 * buffer size set meanwhile applies after the microphone is released. */

#endif /* __linux__ */

#ifdef __cplusplus
}
#endif

#endif /* VEXDSP_H */
