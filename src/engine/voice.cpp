// Voice table: note, controller, bend and all-off events.
#include "eng.h"

void voice_event(Eng*, const EEv&) {}
