// The per-block render cycle, its output stage and eng_render.
#include <climits>

#include "../dsp/fxmath.h"
#include "../dsp/peak.h"
#include "../dsp/simd.h"
#include "../dsp/vtanh.h"
#include "eng.h"

// Seconds of quiet after which the engine goes idle: long enough for the
// delay and reverb tails that are audible at the current settings.
float tail_time(const Eng* g) {
    // The delay's time is at most 262140 samples; a NaN time counts as 0.
    const float dt = param_in(g->fxp[P_DTIME], 0.0f, 262140.0f / (float)g->sr, 0.0f);
    float tail = g->fxp[P_DMIX] > 0.0005f ? dt * 1.5f : 0.0f;
    if (g->fxp[P_VMIX] > 0.0005f) tail += 3.0f;
    return tail > 0.5f ? tail : 0.5f;
}

void output_stage(Eng* g, int n) {
    float ov = held(g->tp[TP_OUTVOL], TP_OUTVOL_ROW);
    // Both clips before both peaks: the clip's last stores into one channel
    // are then long done when its peak is read.
    clip_gain(g->L, n, ov);
    clip_gain(g->R, n, ov);
    const float pk[2] = {peak_abs(g->L, n, 0.0f), peak_abs(g->R, n, 0.0f)};
    for (int c = 0; c < 2; c++) {
        float d = g->peak[c] * 0.9f;
        g->peak[c] = d > pk[c] ? d : pk[c];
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
    const int n = g->block;

    // Events, one pop at a time so that producers never wait for a handler.
    elock_take(&g->qlock);
    while (g->qh != g->qt) {
        EEv ev = g->q[g->qh];
        g->qh = (g->qh + 1) % QLEN;
        elock_give(&g->qlock);
        handle(g, ev);
        elock_take(&g->qlock);
    }
    elock_give(&g->qlock);

    if (g->mic_direct.load(std::memory_order_acquire))
        g->mic_direct.store(0, std::memory_order_relaxed);
    else
        pull_input(g, n);

    for (int i = 0; i < n; i++) g->L[i] = g->R[i] = 0.0f;

    int active = tape_process(g, n);
    const FX* f = g->fx;
    if ((f->d_run && f->gin_d < 1.0f) || (f->v_run && f->gin_v < 1.0f)) active = 1;

    g->G += n;

    if (active) {
        g->quiet_blocks = 0;
    } else {
        // Saturates instead of overflowing after months of idling.
        if (g->quiet_blocks < INT_MAX) g->quiet_blocks++;
        if ((float)n * (float)g->quiet_blocks / (float)g->sr > tail_time(g)) {
            if (!g->idle) {
                fx_clear(g->fx);
                g->idle = 1;
            }
            g->peak[0] = g->peak[1] = 0.0f;
            return 0;
        }
    }
    g->idle = 0;

    fx_process(g->fx, g->L, g->R, n, g->fxp);
    click(g, n);
    output_stage(g, n);
    return 1;
}

extern "C" VEX_API void eng_render(Eng* g, float* out) {
    if (!g || !out) return;
    int on;
    {
        ELockHold h(&g->lock);
        on = render(g);
    }
    const int n = g->block;
    const float idle_v = 1.01f / 32767.0f;
    if (on) {
        const float* L = g->L;
        const float* R = g->R;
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
