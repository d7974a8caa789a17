// Fuzz target: the capture decoder and rate converter on arbitrary device
// bytes, formats, channel counts, capture modes and rates, read after read
// with one converter carried across reads as the capture thread does.
// Every decoded and converted sample is finite and within full scale, the
// peaks match the decoded channels, and counts and positions stay in range.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "backend_linux/capdec.h"
#include "fuzz_input.h"

namespace {

const int CODES[] = {CF_S16, CF_S24, CF_S32, CF_S24_3, 0, -1, 7, 1 << 30};
const int DEV_RATES[] = {44100, 48000, 96000, 8000, 192000, 22050, 384000, 11025};
const int ENG_RATES[] = {48000, 44100, 8000, 96000, 160, 384000};

bool in_scale(float v) { return std::isfinite(v) && v >= -1.0f && v <= 1.0f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzIn in(data, size);
    uint8_t r = in.u8();
    int dev = r < 0xf0 ? DEV_RATES[r % 8] : (int)(in.u32() % 800000) + 1;
    uint8_t e = in.u8();
    int eng = e < 0xf0 ? ENG_RATES[e % 6] : 160 + (int)(in.u32() % 384000);
    double step = (double)dev / (double)eng;
    CapConv conv;
    conv_reset(&conv);
    for (int reads = 0; in.more() && reads < 200; reads++) {
        uint8_t k = in.u8();
        int code = k < 0xf0 ? CODES[k % 8] : in.i32();
        uint8_t c = in.u8();
        int ch = c < 0xf0 ? (int)(c % 4) : in.i32();
        int mode = (int)(in.u8() % 5) - 1;
        size_t bytes = in.u16() % 4096;
        std::unique_ptr<uint8_t[]> raw(new uint8_t[bytes]);
        for (size_t i = 0; i < bytes; i++) raw[i] = in.u8();
        uint8_t m = in.u8();
        int max_frames = m < 0xe0 ? CAP_MAX_READ : (int)(int16_t)in.u16() % (CAP_MAX_READ + 1);
        size_t cap = max_frames > 0 ? (size_t)max_frames : 0;
        std::unique_ptr<float[]> st(new float[2 * cap]), mono(new float[cap]);
        float pk[2] = {-1.0f, -1.0f};
        const int n = cap_decode(raw.get(), bytes, code, ch, mode, st.get(), mono.get(), max_frames, pk);
        const size_t fb = (size_t)fmt_bytes(code) * (ch == 1 ? 1 : 2);
        FUZZ_CHECK(n >= 0 && (size_t)n <= cap && (size_t)n <= bytes / fb, "decoded %d of %zu bytes", n,
                   bytes);
        FUZZ_CHECK(in_scale(pk[0]) && in_scale(pk[1]) && pk[0] >= 0 && pk[1] >= 0, "peaks %g %g",
                   (double)pk[0], (double)pk[1]);
        float ml = 0.0f, mr = 0.0f;
        for (int i = 0; i < n; i++) {
            FUZZ_CHECK(in_scale(st[2 * i]) && in_scale(st[2 * i + 1]) && in_scale(mono[i]),
                       "frame %d: %g %g %g", i, (double)st[2 * i], (double)st[2 * i + 1], (double)mono[i]);
            if (mode != 0 && mode != 1) {
                ml = std::fmax(ml, std::fabs(st[2 * i]));
                mr = std::fmax(mr, std::fabs(st[2 * i + 1]));
            }
        }
        if (mode != 0 && mode != 1)
            FUZZ_CHECK(ml == pk[0] && mr == pk[1], "peaks %g %g, frames %g %g", (double)pk[0],
                       (double)pk[1], (double)ml, (double)mr);

        // Convert the whole read in output pieces of varying size, as the
        // capture thread does when one read converts to many frames.
        int at = 0, pieces = 0;
        while (at < n && pieces++ < 64) {
            uint8_t o = in.u8();
            int max_out = o < 0xf0 ? CAP_CONV_MAX >> (o % 8) : (int)(in.u16() % (CAP_CONV_MAX + 1));
            size_t oc = max_out > 0 ? (size_t)max_out : 0;
            std::unique_ptr<float[]> out(new float[2 * oc]), om(new float[oc]);
            const int before = at;
            const int w = conv_run(&conv, st.get(), n, &at, step, mode, out.get(), om.get(), max_out);
            FUZZ_CHECK(w >= 0 && w <= max_out, "converted %d of %d", w, max_out);
            FUZZ_CHECK(at >= before && at <= n, "position %d after %d of %d", at, before, n);
            FUZZ_CHECK(std::isfinite(conv.pos) && conv.pos >= 0.0, "converter position %g", conv.pos);
            for (int i = 0; i < w; i++)
                FUZZ_CHECK(in_scale(out[2 * i]) && in_scale(out[2 * i + 1]) && in_scale(om[i]),
                           "converted frame %d: %g %g %g", i, (double)out[2 * i],
                           (double)out[2 * i + 1], (double)om[i]);
            if (w == 0 && at == before) break;  // nothing more fits or the step is unusable
        }
    }
    return 0;
}
