// Transport: tape commands and the per-block tape step.
#include "../engine/eng.h"
#include "../dsp/param_rows.h"
#include "mix.h"
#include "tape.h"

namespace {

bool is_wind(int ts) { return ts == TS_FF || ts == TS_REW; }

// Toggling against the requested state lets a second press cancel a wind
// that has not started yet.
void request_wind(Eng* g, int dir) {
    g->wts = g->wts == dir ? TS_STOP : dir;
    g->wpaused = 0;
    g->recm = 0;
}

}  // namespace

void tape_cmd(Eng* g, int cmd, int arg) {
    switch (cmd) {
        case TC_PLAY:
        case TC_REC:
            g->recm = cmd == TC_REC;
            g->wts = TS_PLAY;
            g->wpaused = 0;
            break;
        case TC_STOP:
            g->recm = 0;
            g->wts = TS_STOP;
            g->wpaused = 0;
            break;
        case TC_FF:
        case TC_REW:
            request_wind(g, cmd == TC_FF ? TS_FF : TS_REW);
            break;
        case TC_PAUSE:
            if (g->wts == TS_PLAY) g->wpaused = 1 - g->wpaused;
            break;
        case TC_LOCATE:
            if (g->ts == TS_STOP && g->wts == TS_STOP) {
                int64_t p = arg < 0 ? 0 : (int64_t)arg;
                g->P = p < g->maxt ? p : g->maxt;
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
    int moving = g->ts == TS_PLAY && !g->tpaused;
    int pending = g->wts != g->ts || g->wpaused != g->tpaused;
    if (pending) {
        bool wait = false;
        if (moving)
            wait = g->tg > 0.0f || any_window(g);
        else if (is_wind(g->ts))
            wait = g->sg > 0.0f;
        if (!wait) {
            g->ts = g->wts;
            g->tpaused = g->wpaused;
            pending = 0;
            moving = g->ts == TS_PLAY && !g->tpaused;
            if (!moving)
                for (TTrack& t : g->tt) t.rin = -1;
        }
    }

    // 6. End of a take.
    rec_end_take(g);

    // 7. Tape output gain; the metronome follows the moving tape.
    const float g0 = g->tg;
    const float g1 = gain_step(g0, moving && !pending ? 1.0f : 0.0f, 0.25f, 0.25f);
    g->tg = g1;
    g->click_on = moving;
    g->click_p = g->P;

    // 8. Per track: meter, playback, then the recording write at the head
    // position before this block's advance.
    for (int i = 0; i < NTRACK; i++) {
        mix_track(g, i, n, moving, g0, g1, ipk);
        if (moving) rec_track(g, i, ce, n);
    }

    // 9. Play advance and end of tape.
    if (moving) {
        g->P += n;
        if (g->P >= g->maxt) {
            g->P = g->maxt;
            g->wts = TS_STOP;
            g->recm = 0;
        }
    }

    // 10. Winding sound gain, then the sound at the previous block's speed.
    const int winding = is_wind(g->ts) && !g->tpaused && g->wts == g->ts;
    const float s0 = g->sg;
    const float s1 =
        gain_step(s0, winding && g->tp[TP_SCRUB] > 0.5f ? 1.0f : 0.0f, 0.1f, 0.25f);
    g->sg = s1;
    const int sound = mix_wind(g, n, s0, s1, winding);

    // 11. Winding speed and head movement.
    if (winding) {
        float tw = g->tp[TP_WIND];
        const float top = tw > TP_WIND_ROW.held_lo ? tw : TP_WIND_ROW.held_lo;
        double sp = g->wsp > 2.0 ? g->wsp : 2.0;
        sp *= 1.0045;
        g->wsp = sp < (double)top ? sp : (double)top;
        // Any step beyond the tape ends at the same place, so the step is
        // cut there before conversion.
        const int64_t step = trunc_clamp((double)n * g->wsp, 0, g->maxt + 1);
        if (g->ts == TS_FF) {
            g->P += step;
            if (g->P >= g->maxt) {
                g->P = g->maxt;
                g->wts = TS_STOP;
            }
        } else {
            g->P -= step;
            if (g->P <= 0) {
                g->P = 0;
                g->wts = TS_STOP;
            }
        }
    } else if (!is_wind(g->ts)) {
        g->wsp = 0.0;
    }

    // 12. Monitoring and input meters.
    mix_monitor(g, n, ipk);

    // 13. Microphone request for the writer thread.
    mic_rule(g);

    // 14. Activity result for the idle logic.
    return moving || pending || g->tg > 0.0f || winding || sound ||
           g->cap_open.load(std::memory_order_relaxed) || g->in_started;
}
