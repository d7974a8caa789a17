// reverb stage.
#include "fx.h"

void fx_reverb(FX*, float*, float*, int, const float*) {}
