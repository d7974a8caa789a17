// Recording: punch windows, takes, undo and clear.
#include "../engine/eng.h"
#include "tape.h"

int64_t tcomp_i(Eng*) { return 0; }
int64_t tcomp_e(Eng*) { return 0; }
int any_window(const Eng*) { return 0; }
void rec_windows(Eng*, int64_t, int64_t) {}
void rec_end_take(Eng*) {}
void rec_track(Eng*, int, int64_t, int) {}
void tape_undo(Eng*) {}
void tape_clear(Eng*, int) {}
