// Transport: tape commands and the per-block tape step.
#include "dsp/param_rows.h"
#include "engine/eng.h"
#include "input/ring.h"
#include "input/tapmic.h"
#include "machine.h"
#include "mix.h"
#include "tape.h"

namespace {

bool is_wind(int ts) { return ts == TS_FF || ts == TS_REW; }

// Toggling against the requested state lets a second press cancel a wind
// that has not started yet.
void request_wind(Eng* g, int dir) {
    g->tape->wts = g->tape->wts == dir ? TS_STOP : dir;
    g->tape->wpaused = 0;
    g->tape->recm = 0;
}

}  // namespace

void tape_cmd(Eng* g, int cmd, int arg) {
    switch (cmd) {
        case TC_PLAY:
        case TC_REC:
            g->tape->recm = cmd == TC_REC;
            g->tape->wts = TS_PLAY;
            g->tape->wpaused = 0;
            break;
        case TC_STOP:
            g->tape->recm = 0;
            g->tape->wts = TS_STOP;
            g->tape->wpaused = 0;
            break;
        case TC_FF:
        case TC_REW:
            request_wind(g, cmd == TC_FF ? TS_FF : TS_REW);
            break;
        case TC_PAUSE:
            if (g->tape->wts == TS_PLAY) g->tape->wpaused = 1 - g->tape->wpaused;
            break;
        case TC_LOCATE:
            if (g->tape->ts == TS_STOP && g->tape->wts == TS_STOP) {
                int64_t p = arg < 0 ? 0 : (int64_t)arg;
                g->tape->P = p < g->tape->maxt ? p : g->tape->maxt;
            }
            break;
        case TC_UNDO:
            tape_undo(g);
            break;
        case TC_CLEAR:
            if (arg >= 0 && arg < NTRACK) tape_clear(g, arg);
            break;
        default:
            break;
    }
}

int tape_process(Eng* g, int n) {
    // 0. A slice of a pending undo or redo.
    tape_exchange(g, EXCHANGE_FRAMES);

    // 1. Latency offsets for punching and writing.
    const int64_t ci = tcomp_i(g);
    const int64_t ce = tcomp_e(g);

    // 2, 3. Input gain in place, then the peaks of the scaled input.
    mix_input_gain(g, n);
    float ipk[3];
    mix_input_peaks(g, n, ipk);

    // 4. Punch windows, from the transport state before the switch.
    rec_windows(g, ci, ce);

    // 5. Transport switch: leaving play waits for the fade-out and for every
    // window to close; leaving a wind waits for its sound to fade.
    int moving = g->tape->ts == TS_PLAY && !g->tape->tpaused;
    int pending = g->tape->wts != g->tape->ts || g->tape->wpaused != g->tape->tpaused;
    if (pending) {
        bool wait = false;
        if (moving)
            wait = g->tape->tg > 0.0f || any_window(g);
        else if (is_wind(g->tape->ts))
            wait = g->tape->sg > 0.0f;
        if (!wait) {
            g->tape->ts = g->tape->wts;
            g->tape->tpaused = g->tape->wpaused;
            pending = 0;
            moving = g->tape->ts == TS_PLAY && !g->tape->tpaused;
            if (!moving)
                for (TTrack& t : g->tape->tt) t.rin = -1;
        }
    }

    // 6. End of a take.
    rec_end_take(g);

    // 7. Tape output gain; the metronome follows the moving tape.
    const float g0 = g->tape->tg;
    const float g1 = gain_step(g0, moving && !pending ? 1.0f : 0.0f, 0.25f, 0.25f);
    g->tape->tg = g1;
    g->tape->click_on = moving;
    g->tape->click_p = g->tape->P;

    // 8. Per track: meter, playback, then the recording write at the head
    // position before this block's advance.
    for (int i = 0; i < NTRACK; i++) {
        mix_track(g, i, n, moving, g0, g1, ipk);
        if (moving) rec_track(g, i, ce, n);
    }

    // 9. Play advance and end of tape.
    if (moving) {
        g->tape->P += n;
        if (g->tape->P >= g->tape->maxt) {
            g->tape->P = g->tape->maxt;
            g->tape->wts = TS_STOP;
            g->tape->recm = 0;
        }
    }

    // 10. Winding sound gain, then the sound at the previous block's speed.
    const int winding = is_wind(g->tape->ts) && !g->tape->tpaused && g->tape->wts == g->tape->ts;
    const float s0 = g->tape->sg;
    const float s1 =
        gain_step(s0, winding && g->tape->tp[TP_SCRUB] > 0.5f ? 1.0f : 0.0f, 0.1f, 0.25f);
    g->tape->sg = s1;
    const int sound = mix_wind(g, n, s0, s1, winding);

    // 11. Winding speed and head movement.
    if (winding) {
        float tw = g->tape->tp[TP_WIND];
        const float top = tw > TP_WIND_ROW.held_lo ? tw : TP_WIND_ROW.held_lo;
        double sp = g->tape->wsp > 2.0 ? g->tape->wsp : 2.0;
        sp *= 1.0045;
        g->tape->wsp = sp < (double)top ? sp : (double)top;
        // Any step beyond the tape ends at the same place, so the step is
        // cut there before conversion.
        const int64_t step = trunc_clamp((double)n * g->tape->wsp, 0, g->tape->maxt + 1);
        if (g->tape->ts == TS_FF) {
            g->tape->P += step;
            if (g->tape->P >= g->tape->maxt) {
                g->tape->P = g->tape->maxt;
                g->tape->wts = TS_STOP;
            }
        } else {
            g->tape->P -= step;
            if (g->tape->P <= 0) {
                g->tape->P = 0;
                g->tape->wts = TS_STOP;
            }
        }
    } else if (!is_wind(g->tape->ts)) {
        g->tape->wsp = 0.0;
    }

    // 12. Monitoring and input meters.
    mix_monitor(g, n, ipk);

    // 13. Microphone request for the writer thread.
    mic_rule(g, rec_could_capture(g));

    // 14. Activity result for the idle logic.
    return moving || pending || g->tape->tg > 0.0f || winding || sound ||
           g->tap->cap_open.load(std::memory_order_relaxed) || g->in->in_started;
}
