// The per-block render cycle, its output stage and eng_render.
#include <climits>

#include "dsp/fxmath.h"
#include "dsp/peak.h"
#include "dsp/simd.h"
#include "dsp/vtanh.h"
#include "eng.h"

// Seconds of quiet after which the engine goes idle: long enough for the
// delay and reverb tails that are audible at the current settings.
float tail_time(const Eng* g) {
    // The delay's time is at most 262140 samples; a NaN time counts as 0.
    const float dt = param_in(g->core.fxp[P_DTIME], 0.0f, 262140.0f / (float)g->core.sr, 0.0f);
    float tail = g->core.fxp[P_DMIX] > 0.0005f ? dt * 1.5f : 0.0f;
    if (g->core.fxp[P_VMIX] > 0.0005f) tail += 3.0f;
    return tail > 0.5f ? tail : 0.5f;
}

void output_stage(Eng* g, int n) {
    const float ov = out_volume(g);
    // Both clips before both peaks: the clip's last stores into one channel
    // are then long done when its peak is read.
    clip_gain(g->core.L, n, ov);
    clip_gain(g->core.R, n, ov);
    const float pk[2] = {peak_abs(g->core.L, n, 0.0f), peak_abs(g->core.R, n, 0.0f)};
    for (int c = 0; c < 2; c++) {
        float d = g->core.peak[c] * 0.9f;
        g->core.peak[c] = d > pk[c] ? d : pk[c];
    }
}

void handle(Eng* g, const EEv& ev) {
    switch (ev.kind) {
        case EV_ON:
        case EV_OFF:
        case EV_CC:
        case EV_BEND:
        case EV_ALLOFF:
            voice_event(g, ev);
            break;
        case EV_LOOP:
            tape_cmd(g, ev.a, ev.b);
            break;
        default:
            break;
    }
}

int render(Eng* g) {
    DenormalGuard ftz;  // effect tails decay into subnormals; see dsp/denormal.h
    const int n = g->core.block;

    // Events, one pop at a time so that producers never wait for a handler.
    elock_take(&g->core.qlock);
    while (g->core.qh != g->core.qt) {
        EEv ev = g->core.q[g->core.qh];
        g->core.qh = (g->core.qh + 1) % QLEN;
        elock_give(&g->core.qlock);
        handle(g, ev);
        elock_take(&g->core.qlock);
    }
    elock_give(&g->core.qlock);

    input_block(g, n);

    for (int i = 0; i < n; i++) g->core.L[i] = g->core.R[i] = 0.0f;

    int active = tape_process(g, n);
    const FX* f = g->core.fx;
    if ((f->d_run && f->gin_d < 1.0f) || (f->v_run && f->gin_v < 1.0f)) active = 1;

    g->core.G += n;

    if (active) {
        g->core.quiet_blocks = 0;
    } else {
        // Saturates instead of overflowing after months of idling.
        if (g->core.quiet_blocks < INT_MAX) g->core.quiet_blocks++;
        if ((float)n * (float)g->core.quiet_blocks / (float)g->core.sr > tail_time(g)) {
            if (!g->core.idle) {
                fx_clear(g->core.fx);
                g->core.idle = 1;
            }
            g->core.peak[0] = g->core.peak[1] = 0.0f;
            return 0;
        }
    }
    g->core.idle = 0;

    fx_process(g->core.fx, g->core.L, g->core.R, n, g->core.fxp);
    click(g, n);
    output_stage(g, n);
    return 1;
}

extern "C" VEX_API void eng_render(Eng* g, float* out) {
    if (!g || !out) return;
    int on;
    {
        ELockHold h(&g->core.lock);
        on = render(g);
    }
    const int n = g->core.block;
    const float idle_v = 1.01f / 32767.0f;
    if (on) {
        const float* L = g->core.L;
        const float* R = g->core.R;
        int i = 0;
#if FX_SSE2
        for (; i + 4 <= n; i += 4) {
            const __m128 l = _mm_loadu_ps(L + i), r = _mm_loadu_ps(R + i);
            _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(l, r));
        }
#endif
        for (; i < n; i++) {
            out[2 * i] = L[i];
            out[2 * i + 1] = R[i];
        }
    } else {
        for (int i = 0; i < n; i++) {
            float v = (i & 1) ? -idle_v : idle_v;
            out[2 * i] = v;
            out[2 * i + 1] = v;
        }
    }
}
