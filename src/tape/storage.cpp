// Tape storage: loading, resetting and envelope cells.
#include "../engine/eng.h"
#include "tape.h"

void env_rebuild(Eng*, int, int64_t, int64_t) {}
