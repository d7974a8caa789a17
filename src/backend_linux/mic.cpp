// The writer's microphone path.
#include "mic.h"

#include "alsa.h"
#include "engine/eng.h"

int mic_step(Eng*, Mic*) { return 0; }

void mic_close(Eng*, Mic* m) {
    if (!m->h) return;
    A.drop(m->h);
    A.close(m->h);
    m->h = nullptr;
}
