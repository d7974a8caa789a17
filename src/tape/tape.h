// Internal routines of the tape machine shared between its files.
#pragma once

#include <cstdint>

struct Eng;

// --- recording (record.cpp) ---
// Punch offset and record offset for this block, in frames.
int64_t tcomp_i(Eng* g);
int64_t tcomp_e(Eng* g);
// 1 when any track's punch window is open.
int any_window(const Eng* g);
// True while a recording could capture live input now: an armed track in
// record mode, or an open punch window.
bool rec_could_capture(const Eng* g);
// Step 4 of the tape step: opens, marks for closing or closes the punch
// windows of the four tracks, from the state before the transport switch.
void rec_windows(Eng* g, int64_t ci, int64_t ce);
// Step 6: ends the take once record mode is off and every window is closed.
void rec_end_take(Eng* g);
// Step 8, after track i's playback: writes the block's input into track i
// at P - ce when its window is open. P is the head before the play advance.
void rec_track(Eng* g, int i, int64_t ce, int n);
// Commands TC_UNDO and TC_CLEAR. An undo or redo only marks the exchange;
// tape_exchange carries it out, EXCHANGE_FRAMES per block.
void tape_undo(Eng* g);
void tape_clear(Eng* g, int i);
// Carries out up to budget frames of pending exchanges, then of pending
// clears; a negative budget finishes them all.
void tape_exchange(Eng* g, int64_t budget);

// --- storage (storage.cpp) ---
// Recomputes the envelope bytes of track t for every cell overlapping [a, b).
void env_rebuild(Eng* g, int t, int64_t a, int64_t b);
