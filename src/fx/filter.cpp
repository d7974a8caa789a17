// filter stage.
#include "fx.h"

void fx_filter(FX*, float*, float*, int, const float*) {}
