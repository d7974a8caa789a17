/*
 * vexdsp — the parameter table: one row per parameter of the four blocks
 * that vexdsp.h declares (P_*, TP_*, SP_*, LP_*). The default blocks
 * (VEXDSP_FX_DEFAULTS and the others), the engine's defaults and the
 * ranges it holds values within, and the names the vexdeck program uses all
 * come from these rows. Included by vexdsp.h; usable from C and C++.
 *
 * Each list takes a macro X and calls it once per row, in index order:
 *
 *     X(ID, N, NAME, UNIT, DEF, LO, HI, HELD_LO, HELD_HI, KIND, TEXT)
 *
 *   ID       the index constant
 *   N        entries in the block: 1, or 4 for a per-track group (ID + track)
 *   NAME     a short name, as vexdeck's command line and session files use it
 *   UNIT     "Hz", "s", "frames", "bpm", "x" (a linear factor) or ""
 *   DEF      the default: what eng_create installs
 *   LO, HI   the range a control offers (vexdeck accepts exactly this range)
 *   HELD_LO, HELD_HI
 *            the engine holds the value within this range where it uses it;
 *            VEXDSP_UNBOUNDED where no fixed bound applies (limits that
 *            depend on the sample rate are stated at the index constant)
 *   KIND     VEXDSP_NUMBER, VEXDSP_WHOLE (truncated toward zero) or
 *            VEXDSP_SWITCH (on above 0.5)
 *   TEXT     one line saying what it does
 *
 * For example, the names of the effects parameters:
 *
 *     #define NAME_OF(id, n, name, ...) name,
 *     static const char* const fx_names[] = { VEXDSP_FX_PARAMS(NAME_OF) };
 */
#ifndef VEXDSP_PARAMS_H
#define VEXDSP_PARAMS_H

/* Keeps the parameter tables as macro lists, so one edit to a row reaches every table expanded
   from it. A list produces nothing by itself: the including code passes it a macro with eleven
   parameters, and each row turns into whatever that macro makes of it. Rows carry no index
   numbers, so a table built by expansion lines up with the index constants only while both keep
   the same order. The default-block macros at the end are one such consumer and use just the N and
   DEF columns. The KIND constants tell a consumer how to read a value that is stored as a float in
   every case. */
enum { VEXDSP_NUMBER = 0, VEXDSP_WHOLE = 1, VEXDSP_SWITCH = 2 };

/* No fixed bound (the largest float). */
#define VEXDSP_UNBOUNDED 3.40282347e+38f

/* Linear gains are held within +-VEXDSP_GAIN_LIMIT (60 dB). */
#define VEXDSP_GAIN_LIMIT 1000.0f

/* Expands to 19 single entries, so row position and position in the default block are the same
   here. The four stage switches stand at the end, apart from the stages they belong to, and
   default to 0, as do both wet levels. The held range can be wider than the offered one: drive is
   offered up to 4 but held only at 100. Feedback is held within 0.95 either way, below 1, so
   echoes die out: after 14 repeats 0.95 has shrunk to about 0.49. Keep the backslashes, and put no
   // comment inside the list, because line joining would make it swallow the remaining rows. */
#define VEXDSP_FX_PARAMS(X)                                                          \
    X(P_DRIVE, 1, "drive", "", 0.0f, 0.0f, 4.0f, 0.0f, 100.0f, VEXDSP_NUMBER,        \
      "saturation amount")                                                           \
    X(P_BITS, 1, "bits", "", 16.0f, 1.0f, 16.0f, -VEXDSP_UNBOUNDED, VEXDSP_UNBOUNDED, \
      VEXDSP_WHOLE, "bit depth (16 leaves samples alone)")                           \
    X(P_DS, 1, "downsample", "", 1.0f, 1.0f, 64.0f, -VEXDSP_UNBOUNDED,               \
      VEXDSP_UNBOUNDED, VEXDSP_WHOLE, "hold each frame this many frames")            \
    X(P_FTYPE, 1, "filter_type", "", 0.0f, 0.0f, 3.0f, -VEXDSP_UNBOUNDED,            \
      VEXDSP_UNBOUNDED, VEXDSP_WHOLE, "0 none, 1 low-pass, 2 high-pass, 3 band-pass") \
    X(P_CUTOFF, 1, "cutoff", "Hz", 18000.0f, 20.0f, 24000.0f, 20.0f,                 \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "filter cutoff, Hz")                          \
    X(P_RESO, 1, "resonance", "", 0.0f, 0.0f, 1.0f, -1.0f, 2.0f, VEXDSP_NUMBER,      \
      "filter resonance")                                                            \
    X(P_DTIME, 1, "delay_time", "s", 0.0f, 0.0f, 5.0f, -VEXDSP_UNBOUNDED,            \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "delay time, seconds")                        \
    X(P_DFB, 1, "delay_feedback", "", 0.0f, 0.0f, 0.95f, -0.95f, 0.95f,              \
      VEXDSP_NUMBER, "delay feedback")                                               \
    X(P_DTONE, 1, "delay_tone", "", 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, VEXDSP_NUMBER,     \
      "1 unfiltered echoes, 0 darkest")                                              \
    X(P_DPING, 1, "ping_pong", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,              \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "ping-pong switch")                           \
    X(P_DMIX, 1, "delay_mix", "x", 0.0f, 0.0f, 2.0f, -VEXDSP_GAIN_LIMIT,             \
      VEXDSP_GAIN_LIMIT, VEXDSP_NUMBER, "delay wet level")                           \
    X(P_VSIZE, 1, "reverb_size", "", 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, VEXDSP_NUMBER,    \
      "reverb size")                                                                 \
    X(P_VDAMP, 1, "reverb_damp", "", 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, VEXDSP_NUMBER,    \
      "reverb damping")                                                              \
    X(P_VMIX, 1, "reverb_mix", "x", 0.0f, 0.0f, 2.0f, -VEXDSP_GAIN_LIMIT,            \
      VEXDSP_GAIN_LIMIT, VEXDSP_NUMBER, "reverb wet level")                          \
    X(P_MASTER, 1, "master", "x", 1.0f, 0.0f, 4.0f, -VEXDSP_GAIN_LIMIT,              \
      VEXDSP_GAIN_LIMIT, VEXDSP_NUMBER, "master gain before the soft clipper")       \
    X(P_DRVON, 1, "drive_on", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,               \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "drive stage switch")                         \
    X(P_FLTON, 1, "filter_on", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,              \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "filter switch")                              \
    X(P_DLYON, 1, "delay_on", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,               \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "delay switch")                               \
    X(P_REVON, 1, "reverb_on", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,              \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "reverb switch")

/* Has 17 rows but 32 entries, because the five per-track rows stand for four values each. Ten
   single entries come first, then arm fills 10 to 13, input 14 to 17, volume 18 to 21, pan 22 to
   25 and mute 26 to 29, which leaves 30 and 31 for the last two. The pan of track 2 is therefore
   entry 22 + 2 = 24. A table with one element per row, such as a list of names, cannot be indexed
   by these constants from the second per-track group on. The held tempo range keeps a beat between
   60 / 1000 = 0.06 s and 60 / 20 = 3 s. */
#define VEXDSP_TAPE_PARAMS(X)                                                        \
    X(TP_COMPI, 1, "punch_offset", "frames", 0.0f, -1e6f, 1e6f, -VEXDSP_UNBOUNDED,   \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER,                                               \
      "punch points lie this many frames behind the head")                          \
    X(TP_COMPE, 1, "record_offset", "frames", 0.0f, -1e6f, 1e6f, -VEXDSP_UNBOUNDED,  \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER,                                               \
      "input is written this many frames behind the head")                          \
    X(TP_MON, 1, "monitor", "", 1.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,                 \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "input monitoring switch")                    \
    X(TP_INGAIN, 1, "input_gain", "x", 1.0f, 0.0f, 16.0f, -VEXDSP_GAIN_LIMIT,        \
      VEXDSP_GAIN_LIMIT, VEXDSP_NUMBER, "input gain, linear")                        \
    X(TP_OUTVOL, 1, "output_volume", "x", 1.0f, 0.0f, 4.0f, -VEXDSP_GAIN_LIMIT,      \
      VEXDSP_GAIN_LIMIT, VEXDSP_NUMBER, "output volume, linear")                     \
    X(TP_MET, 1, "metronome", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,               \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "metronome switch")                           \
    X(TP_BPM, 1, "bpm", "bpm", 120.0f, 20.0f, 400.0f, 20.0f, 1000.0f, VEXDSP_NUMBER, \
      "tempo, beats per minute")                                                     \
    X(TP_BEATS, 1, "beats", "", 4.0f, 1.0f, 32.0f, 1.0f, VEXDSP_UNBOUNDED,           \
      VEXDSP_WHOLE, "beats per bar")                                                 \
    X(TP_CLICK, 1, "click", "x", 0.0f, 0.0f, 2.0f, -VEXDSP_GAIN_LIMIT,               \
      VEXDSP_GAIN_LIMIT, VEXDSP_NUMBER, "click volume")                              \
    X(TP_WIND, 1, "wind_speed", "x", 30.0f, 2.0f, 120.0f, 2.0f, VEXDSP_UNBOUNDED,    \
      VEXDSP_NUMBER, "top winding speed")                                            \
    X(TP_ARM, 4, "arm", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED, VEXDSP_UNBOUNDED,   \
      VEXDSP_SWITCH, "armed for recording")                                          \
    X(TP_IN, 4, "input", "", 2.0f, 0.0f, 2.0f, -VEXDSP_UNBOUNDED, VEXDSP_UNBOUNDED,  \
      VEXDSP_WHOLE, "input: 0 left, 1 right, 2 mix of both")                         \
    X(TP_VOL, 4, "volume", "x", 0.8f, 0.0f, 2.0f, -VEXDSP_GAIN_LIMIT,                \
      VEXDSP_GAIN_LIMIT, VEXDSP_NUMBER, "playback volume")                           \
    X(TP_PAN, 4, "pan", "", 0.0f, -1.0f, 1.0f, -1.0f, 1.0f, VEXDSP_NUMBER,           \
      "pan, -1 left .. 1 right")                                                     \
    X(TP_MUTE, 4, "mute", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,                   \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "mute switch")                                \
    X(TP_SCRUB, 1, "winding_sound", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,         \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "winding sound switch")                       \
    X(TP_MICMON, 1, "mic_monitor", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,          \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "monitoring while the microphone is on")

/* Every default in these 18 rows is 0, so a default block has zero gain and a region that starts
   and ends at the same point; gain and end need values before the slot describes something
   audible. A release of 0 is held at 0.002 s, which is 96 frames at 48000 Hz. Each row bounds one
   value alone, and nothing here makes start come before end. Loop points are fractions of the
   slot, but the crossfade is a fraction of the loop: in a slot of 48000 frames, a loop from 0.5 to
   0.75 has 12000 frames, and a crossfade of 0.1 covers 1200 of them. */
#define VEXDSP_SLOT_PARAMS(X)                                                        \
    X(SP_ROOT, 1, "root", "", 0.0f, 0.0f, 127.0f, -VEXDSP_UNBOUNDED,                 \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "root note; stored, read by no operation")    \
    X(SP_TUNE, 1, "tune", "", 0.0f, -48.0f, 48.0f, -VEXDSP_UNBOUNDED,                \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "tuning; stored, read by no operation")       \
    X(SP_FINE, 1, "fine", "", 0.0f, -1.0f, 1.0f, -VEXDSP_UNBOUNDED,                  \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "fine tuning; stored, read by no operation")  \
    X(SP_GAIN, 1, "gain", "x", 0.0f, 0.0f, 4.0f, -VEXDSP_UNBOUNDED,                  \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "voice gain, linear")                         \
    X(SP_PAN, 1, "pan", "", 0.0f, -1.0f, 1.0f, -VEXDSP_UNBOUNDED, VEXDSP_UNBOUNDED,  \
      VEXDSP_NUMBER, "pan, -1 left .. 1 right")                                      \
    X(SP_START, 1, "start", "", 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, VEXDSP_NUMBER,         \
      "region start, fraction of the slot's length")                                 \
    X(SP_END, 1, "end", "", 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, VEXDSP_NUMBER,             \
      "region end, fraction of the slot's length")                                   \
    X(SP_LOOP, 1, "loop", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED, VEXDSP_UNBOUNDED, \
      VEXDSP_SWITCH, "non-zero: the voice loops")                                    \
    X(SP_REVERSE, 1, "reverse", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,             \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH, "non-zero: the region plays backwards")       \
    X(SP_TRIGGER, 1, "trigger", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,             \
      VEXDSP_UNBOUNDED, VEXDSP_SWITCH,                                               \
      "non-zero: one-shot, ignores note-off, never loops")                           \
    X(SP_ATTACK, 1, "attack", "", 0.0f, 0.0f, 10.0f, -VEXDSP_UNBOUNDED,              \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "attack; stored, read by no operation")       \
    X(SP_DECAY, 1, "decay", "", 0.0f, 0.0f, 10.0f, -VEXDSP_UNBOUNDED,                \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "decay; stored, read by no operation")        \
    X(SP_SUSTAIN, 1, "sustain", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,             \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "sustain; stored, read by no operation")      \
    X(SP_RELEASE, 1, "release", "s", 0.0f, 0.0f, 10.0f, 0.002f, VEXDSP_UNBOUNDED,    \
      VEXDSP_NUMBER, "release time, seconds")                                        \
    X(SP_VELSENS, 1, "velocity", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,            \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER,                                               \
      "velocity sensitivity, 0 ignores velocity .. 1")                               \
    X(SP_LSTART, 1, "loop_start", "", 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, VEXDSP_NUMBER,   \
      "loop start, fraction of the slot's length")                                   \
    X(SP_LEND, 1, "loop_end", "", 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, VEXDSP_NUMBER,       \
      "loop end, fraction of the slot's length")                                     \
    X(SP_XFADE, 1, "crossfade", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,             \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "loop crossfade, fraction of the loop length")

/* All seven rows leave the held range unbounded, so the offered range is the only limit this table
   gives for them. The four depths default to 0, while the rate starts at 5 Hz, a cycle of 0.2 s.
   The waveform is a whole number from 0 to 4, and truncation toward zero makes 2.9 select 2. Names
   are unique only within one list: "cutoff" also occurs among the effects, "volume" among the tape
   parameters, and "pan" in both the tape and the slot list. A lookup by name must therefore know
   which block it is searching. */
#define VEXDSP_LFO_PARAMS(X)                                                         \
    X(LP_WAVE, 1, "wave", "", 0.0f, 0.0f, 4.0f, -VEXDSP_UNBOUNDED, VEXDSP_UNBOUNDED, \
      VEXDSP_WHOLE, "waveform")                                                      \
    X(LP_RATE, 1, "rate", "Hz", 5.0f, 0.0f, 50.0f, -VEXDSP_UNBOUNDED,                \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "rate, Hz")                                   \
    X(LP_DELAY, 1, "delay", "", 0.0f, 0.0f, 10.0f, -VEXDSP_UNBOUNDED,                \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "delay")                                      \
    X(LP_PITCH, 1, "pitch", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,                 \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "depth on pitch")                             \
    X(LP_VOLUME, 1, "volume", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,               \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "depth on volume")                            \
    X(LP_CUTOFF, 1, "cutoff", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,               \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "depth on the filter cutoff")                 \
    X(LP_MODWHEEL, 1, "modwheel", "", 0.0f, 0.0f, 1.0f, -VEXDSP_UNBOUNDED,           \
      VEXDSP_UNBOUNDED, VEXDSP_NUMBER, "depth from the modulation wheel")

/* Default blocks, built from the rows above. */
#define VEXDSP_DEF_1(v) v
/* Repeats one default for the four tracks of a group, so the table cannot give tracks different
   defaults; that would take separate rows. The digit in the macro's name is what the N column
   selects, so a row with another group size, say 8, needs a matching VEXDSP_DEF_8 with eight
   copies. Without it the expansion leaves an undefined name in the initialiser and the build
   stops. */
#define VEXDSP_DEF_4(v) v, v, v, v
/* Turns one row into its share of an initialiser list by pasting N onto VEXDSP_DEF_. The tape
   volume row has N 4 and DEF 0.8f, so it becomes VEXDSP_DEF_4(0.8f), and that becomes 0.8f, 0.8f,
   0.8f, 0.8f with a comma after it. N has to be a literal digit in the row, because an operand of
   ## is pasted before macro expansion and a named constant would be pasted by its name. The comma
   at the end separates a row from the next, and a braced initialiser accepts the one left after
   the last row. A new column must be added to this parameter list too. */
#define VEXDSP_DEF_OF(id, n, name, unit, def, lo, hi, held_lo, held_hi, kind, text) \
    VEXDSP_DEF_##n(def),

#endif /* VEXDSP_PARAMS_H */
