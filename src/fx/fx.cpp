// Creation, destruction and clearing of an effects processor.
#include "fx.h"

#include "dsp/cpu.h"

#include <cstdlib>
#include <cstring>

namespace {

const int COMB_44[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
const int AP_44[4] = {556, 441, 341, 277};
const int SPREAD = 23;  // extra samples per line on the right channel

int scaled_len(int base, int c, float k) {
    return (int)((float)(base + SPREAD * c) * k);
}

// A reverb line of len floats with the room around it that fx.h describes,
// all zero; null if it cannot be allocated.
float* new_line(int len) {
    float* p = (float*)std::calloc((size_t)len + FX_LINE_FRONT + FX_LINE_BACK, sizeof(float));
    return p ? p + FX_LINE_FRONT : nullptr;
}

void free_line(float* b) {
    if (b) std::free(b - FX_LINE_FRONT);
}

void clear_line(float* b, int len) {
    std::memset(b - FX_LINE_FRONT, 0, ((size_t)len + FX_LINE_FRONT + FX_LINE_BACK) * sizeof(float));
}

}  // namespace

extern "C" VEX_API void fx_destroy(FX* f) {
    if (!f) return;
    for (int c = 0; c < 2; c++) {
        std::free(f->dbuf[c]);
        for (int i = 0; i < 8; i++) free_line(f->comb[c][i].buf);
        for (int i = 0; i < 4; i++) free_line(f->ap[c][i].buf);
    }
    std::free(f);
}

extern "C" VEX_API FX* fx_create(int sr) {
    // Below 160 Hz the shortest reverb line scales to zero samples.
    if (sr < 160) return nullptr;
    simd_init();
    FX* f = (FX*)std::calloc(1, sizeof(FX));
    if (!f) return nullptr;
    f->sr = (float)sr;
    float k = (float)sr / 44100.0f;
    bool ok = true;
    for (int c = 0; c < 2; c++) {
        f->dbuf[c] = (float*)std::calloc(FX_DLEN, sizeof(float));
        ok = ok && f->dbuf[c];
        for (int i = 0; i < 8; i++) {
            Comb& cb = f->comb[c][i];
            cb.len = scaled_len(COMB_44[i], c, k);
            cb.buf = new_line(cb.len);
            ok = ok && cb.buf;
        }
        for (int i = 0; i < 4; i++) {
            Allpass& a = f->ap[c][i];
            a.len = scaled_len(AP_44[i], c, k);
            a.buf = new_line(a.len);
            ok = ok && a.buf;
        }
    }
    if (!ok) {
        fx_destroy(f);
        return nullptr;
    }
    f->dcur = -1.0f;
    f->f_type = -1;
    return f;
}

extern "C" VEX_API void fx_clear(FX* f) {
    if (!f) return;
    for (int c = 0; c < 2; c++) {
        // A delay that is not running has silent lines (a stop silences
        // them): clearing them again would only fault in 2 MB of untouched
        // pages, inside the render that goes idle.
        if (f->d_run) std::memset(f->dbuf[c], 0, FX_DLEN * sizeof(float));
        for (int i = 0; i < 8; i++) {
            Comb& cb = f->comb[c][i];
            clear_line(cb.buf, cb.len);
            cb.store = 0.0f;
        }
        for (int i = 0; i < 4; i++) clear_line(f->ap[c][i].buf, f->ap[c][i].len);
        f->z1[c] = f->z2[c] = f->tone[c] = 0.0f;
    }
    f->d_run = f->v_run = 0;
    f->d_quiet = f->v_quiet = 0.0f;
    f->dcur = -1.0f;
}
