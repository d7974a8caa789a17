// Transport: tape commands and the per-block tape step.
#include "../engine/eng.h"

void tape_cmd(Eng*, int, int) {}

int tape_process(Eng*, int) { return 0; }
