// The capture thread's rate converter: linear interpolation from the
// device rate to the engine rate, continuous across reads.
#include "capdec.h"

void conv_reset(CapConv* c) {
    c->pos = 0.0;
    c->prev[0] = c->prev[1] = 0.0f;
}

int conv_run(CapConv* c, const float* in, int nin, int* at, double step, int mode,
             float* out, float* mono, int max_out) {
    // A step that is not a positive finite number would never advance.
    if (!(step > 0.0) || !(step < 1e9)) return 0;
    int m = 0;
    int i = *at < 0 ? 0 : *at;
    double pos = c->pos;
    float p0 = c->prev[0], p1 = c->prev[1];
    while (i < nin && m < max_out) {
        const float c0 = in[2 * i], c1 = in[2 * i + 1];
        // Output frames that fall between the previous input frame and this one.
        while (pos <= 1.0 && m < max_out) {
            const float f = (float)pos;
            const float l = p0 + (c0 - p0) * f;
            const float r = p1 + (c1 - p1) * f;
            out[2 * m] = l;
            out[2 * m + 1] = r;
            mono[m] = mode == 0 ? l : (mode == 1 ? r : (l + r) * 0.5f);
            pos += step;
            m++;
        }
        if (pos <= 1.0) break;  // output full: this frame continues next call
        pos -= 1.0;
        p0 = c0;
        p1 = c1;
        i++;
    }
    c->pos = pos;
    c->prev[0] = p0;
    c->prev[1] = p1;
    *at = i;
    return m;
}
