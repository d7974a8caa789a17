// delay stage.
#include "fx.h"

void fx_delay(FX*, float*, float*, int, const float*) {}
