// Metronome click locked to the tape position.
#include "../engine/eng.h"

void click(Eng*, int) {}
