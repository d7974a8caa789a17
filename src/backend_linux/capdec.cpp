// Capture sample formats: names, codes and decoding to float.
#include "capdec.h"

#include <cmath>
#include <cstring>

// Turns the raw bytes of a capture read into float frames. cap_decode gets the frame size from
// fmt_bytes, fetches samples through pcm_sample, tracks the peaks and then applies the channel
// mode. Unlisted codes fall back to S16 in both fmt_bytes and pcm_sample, so stride and decoding
// agree; a new format has to be added to both together.
int fmt_code(const char* name) {
    if (!name) return CF_S16;
    if (!std::strcmp(name, "S24_3LE")) return CF_S24_3;
    if (!std::strcmp(name, "S32_LE")) return CF_S32;
    if (!std::strcmp(name, "S24_LE")) return CF_S24;
    return CF_S16;
}

const char* fmt_name(int code) {
    switch (code) {
        case CF_S24_3: return "S24_3LE";
        case CF_S32: return "S32_LE";
        case CF_S24: return "S24_LE";
        default: return "S16_LE";
    }
}

int fmt_bytes(int code) {
    switch (code) {
        case CF_S24_3: return 3;
        case CF_S32:
        case CF_S24: return 4;
        default: return 2;
    }
}

// Sign extension by arithmetic on unsigned values: no shifts of negative
// numbers, no out-of-range conversions.
float pcm_sample(const uint8_t* raw, int code, size_t j) {
    switch (code) {
        case CF_S24: {
            const uint8_t* p = raw + 4 * j;  // the top byte is padding
            const uint32_t v = p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
            // Flipping the sign bit and then subtracting its weight extends the sign: 0xFFFFFF
            // becomes 0x7FFFFF, or 8388607, and minus 8388608 that is -1.
            return (float)((int32_t)(v ^ 0x800000u) - 0x800000) / 8388608.0f;
        }
        case CF_S24_3: {
            const uint8_t* p = raw + 3 * j;
            const uint32_t v = p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
            return (float)((int32_t)(v ^ 0x800000u) - 0x800000) / 8388608.0f;
        }
        case CF_S32: {
            const uint8_t* p = raw + 4 * j;
            const uint32_t v = p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                               (uint32_t)p[3] << 24;
            // The flipped value can reach 4294967295, which needs 64 bits before the subtraction.
            return (float)((int64_t)(v ^ 0x80000000u) - 0x80000000LL) / 2147483648.0f;
        }
        default: {
            const uint8_t* p = raw + 2 * j;
            const uint32_t v = p[0] | (uint32_t)p[1] << 8;
            return (float)((int32_t)(v ^ 0x8000u) - 0x8000) / 32768.0f;
        }
    }
}

int cap_decode(const uint8_t* raw, size_t bytes, int code, int ch, int mode,
               float* st, float* mono, int max_frames, float pk[2]) {
    pk[0] = pk[1] = 0.0f;
    const int nch = ch == 1 ? 1 : 2;
    if (!raw || max_frames <= 0) return 0;
    const size_t fb = (size_t)fmt_bytes(code) * (size_t)nch;
    // Division drops an incomplete last frame: 10 bytes of stereo S16 at 4 bytes a frame give 2
    // frames. The limit is applied before narrowing to int, so a huge byte count cannot overflow
    // it.
    size_t nf = bytes / fb;
    if (nf > (size_t)max_frames) nf = (size_t)max_frames;
    const int n = (int)nf;
    float pl = 0.0f, pr = 0.0f;
    for (int k = 0; k < n; k++) {
        float l, r;
        if (nch == 2) {
            l = pcm_sample(raw, code, 2 * (size_t)k);
            r = pcm_sample(raw, code, 2 * (size_t)k + 1);
        } else {
            l = r = pcm_sample(raw, code, (size_t)k);
        }
        const float al = std::fabs(l), ar = std::fabs(r);
        if (al > pl) pl = al;
        if (ar > pr) pr = ar;
        if (mode == 0) {
            st[2 * k] = st[2 * k + 1] = mono[k] = l;
        } else if (mode == 1) {
            st[2 * k] = st[2 * k + 1] = mono[k] = r;
        } else {
            st[2 * k] = l;
            st[2 * k + 1] = r;
            // Halving the sum keeps the average within full scale: 0.8 and 0.4 give 0.6.
            mono[k] = (l + r) * 0.5f;
        }
    }
    pk[0] = pl;
    pk[1] = pr;
    return n;
}
