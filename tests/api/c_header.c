/* The public header must be valid C: this file is compiled as C99. */
#include "vexdsp.h"

int vexdsp_c_header_check(void) {
    Eng* g = 0;
    FX* f = 0;
    (void)g;
    (void)f;
    return vexdsp_version() + nimdsp_version() + P_COUNT + SP_COUNT + LP_COUNT +
           TP_COUNT + EV_LOOP + TC_CLEAR + TS_REW + ST_AT(2, ST_VOICE_POS) +
           TST_AT(3, TRK_TAKE);
}

/* The default blocks as C initialisers, for the comparison with what
 * eng_create installs. */
static const float fx_defaults[P_COUNT] = VEXDSP_FX_DEFAULTS;
static const float tape_defaults[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
static const float slot_defaults[SP_COUNT] = VEXDSP_SLOT_DEFAULTS;
static const float lfo_defaults[LP_COUNT] = VEXDSP_LFO_DEFAULTS;

const float* vexdsp_c_defaults(int which, int* count) {
    switch (which) {
        case 0: *count = (int)(sizeof fx_defaults / sizeof fx_defaults[0]); return fx_defaults;
        case 1: *count = (int)(sizeof tape_defaults / sizeof tape_defaults[0]); return tape_defaults;
        case 2: *count = (int)(sizeof slot_defaults / sizeof slot_defaults[0]); return slot_defaults;
        default: *count = (int)(sizeof lfo_defaults / sizeof lfo_defaults[0]); return lfo_defaults;
    }
}
