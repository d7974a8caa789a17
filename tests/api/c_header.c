/* The public header must be valid C: this file is compiled as C99. */
#include "vexdsp.h"

int vexdsp_c_header_check(void) {
    Eng* g = 0;
    FX* f = 0;
    (void)g;
    (void)f;
    return vexdsp_version() + nimdsp_version() + P_COUNT + SP_COUNT + LP_COUNT +
           TP_COUNT + EV_LOOP + TC_CLEAR + TS_REW;
}
