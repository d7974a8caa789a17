// The whole engine record with every part defined, for the tests,
// benchmarks and tools that reach inside. The library's own sources include
// only the parts their layer may see.
#pragma once

#include "engine/eng.h"
#include "input/ring.h"
#include "input/tapmic.h"
#include "tape/machine.h"
#if defined(VEXDSP_BACKEND)
#include "backend_linux/backend.h"
#endif
