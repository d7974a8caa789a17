// drive stage.
#include "fx.h"

void fx_drive(FX*, float*, float*, int, const float*) {}
