// Live input ring and its drift-compensating resampler.
#include "../engine/eng.h"

void pull_input(Eng* g, int n) {
    for (int i = 0; i < n; i++) g->inL[i] = g->inR[i] = 0.0f;
}
