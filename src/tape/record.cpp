// Recording: punch windows, takes, undo and clear.
//
// A take is every stretch of recording from the first punch-in in record
// mode until record mode is off and all windows have closed. Each track of a
// take keeps, in u, what its samples held before the take over the range
// [blo, bhi) the take has reached; undo and redo exchange that range.
#include <cmath>
#include <cstring>

#include "engine/eng.h"
#include "input/ring.h"
#include "input/tapmic.h"
#include "machine.h"
#include "tape.h"

namespace {

// Offsets are held within +-10 s: more than any real latency, and the
// bound keeps what the first block of a take saves for undo small.
const int64_t OFFSET_SECONDS = 10;

// A frame-count parameter truncated toward zero, with NaN as 0, held
// within +-lim.
int64_t frames_param(float v, int64_t lim) {
    if (!(v == v)) return 0;
    if (v >= (float)lim) return lim;
    if (v <= -(float)lim) return -lim;
    return (int64_t)v;
}

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

int rec_cond(const Eng* g, int i) {
    return g->tape->recm == 1 && g->tape->ts == TS_PLAY && g->tape->tpaused == 0 && g->tape->wts == TS_PLAY &&
           g->tape->wpaused == 0 && g->tape->tp[TP_ARM + i] > 0.5f;
}

// Punch-in of track t at tape frame at.
void open_window(Eng* g, TTrack& t, int64_t at) {
    if (!g->tape->engaged) {
        // The new take reuses the undo copies: a pending undo finishes.
        tape_exchange(g, -1);
        g->tape->engaged = 1;
        g->tape->take_no += 1;
        g->tape->undo_st = 0;  // the previous take can no longer be undone
    }
    if (t.take != g->tape->take_no) {
        t.take = g->tape->take_no;
        t.blo = t.bhi = max64(at, 0);
        t.uhi = t.hi;
    }
    t.rin = at;
    t.rout = ROUT_OPEN;
    t.ecell = -1;
}

// Float sample to a tape sample: clamped so that the result stays within
// +-32766, rounded to nearest with ties to even. NaN is stored as silence.
int16_t to_tape(float v) {
    if (!(v == v)) return 0;
    v = v < -0.99997f ? -0.99997f : (v > 0.99997f ? 0.99997f : v);
    return (int16_t)std::nearbyint(v * 32767.0f);
}

// Writes n source frames meant for tape frames w0 ... w0+n-1 into track ti,
// limited to its window and the tape, crossfading F frames at both edges.
void tape_write(Eng* g, int ti, int64_t w0, int n, const float* src) {
    TTrack& t = g->tape->tt[ti];
    const int64_t a = max64(w0, t.rin);
    int64_t b = w0 + n;
    const bool closing = t.rout != ROUT_OPEN;
    if (closing) b = min64(b, t.rout);
    b = min64(b, g->tape->maxt);
    if (b <= a) return;

    // Save what the take is about to overwrite for the first time. Below blo
    // as well as above bhi: a later punch-in of the same take may start
    // below the first one (a punch offset raised during the take).
    if (a < t.blo) {
        std::memcpy(t.u + a, t.d + a, (size_t)(t.blo - a) * sizeof(int16_t));
        t.blo = a;
    }
    if (b > t.bhi) {
        std::memcpy(t.u + t.bhi, t.d + t.bhi, (size_t)(b - t.bhi) * sizeof(int16_t));
        t.bhi = b;
    }

    const int64_t F = g->core.sr / 200;
    const float fF = (float)F;
    int16_t* d = t.d;
    uint8_t* env = t.env;
    for (int64_t p = a; p < b; p++) {
        float r = 1.0f;
        if (p - t.rin < F) r = (float)(p - t.rin) / fF;
        if (closing && t.rout - p < F) {
            const float r2 = (float)(t.rout - p) / fF;
            if (r2 < r) r = r2;
        }
        const float s = src[p - w0];
        const float old = (float)d[p] / 32768.0f;
        float v = old + (s - old) * r;
        v = v < -0.99997f ? -0.99997f : (v > 0.99997f ? 0.99997f : v);
        d[p] = to_tape(v);
        const int64_t c = p / CELL;
        if (c != t.ecell) {
            t.ecell = c;
            env[c] = 0;
        }
        const float av = std::fabs(v);
        const int m = av == av ? (int)(av * 255.0f) : 0;
        if (m > env[c]) env[c] = (uint8_t)m;
    }
    if (b > t.hi) t.hi = b;
    if (b > t.top) t.top = b;
    t.ver += 1;
}

}  // namespace

int64_t tcomp_i(Eng* g) { return frames_param(g->tape->tp[TP_COMPI], OFFSET_SECONDS * g->core.sr); }

int64_t tcomp_e(Eng* g) {
    if (g->tap->mic_on.load(std::memory_order_relaxed)) {
        int64_t extra = 0;
        if (g->tap->duplex.load(std::memory_order_relaxed))
            extra = (int64_t)g->tap->mic_period.load(std::memory_order_relaxed) + g->core.block;
        return tcomp_i(g) + extra;
    }
    return frames_param(g->tape->tp[TP_COMPE], OFFSET_SECONDS * g->core.sr);
}

bool rec_could_capture(const Eng* g) {
    int armed = 0;
    for (int i = 0; i < NTRACK; i++)
        if (g->tape->tp[TP_ARM + i] > 0.5f) armed = 1;
    return (g->tape->recm != 0 && armed) || any_window(g);
}

int any_window(const Eng* g) {
    for (const TTrack& t : g->tape->tt)
        if (t.rin >= 0) return 1;
    return 0;
}

void rec_windows(Eng* g, int64_t ci, int64_t ce) {
    const int64_t at = g->tape->P - ci;
    // The head stands at the end of the tape: no input of this block has a
    // place on it. Windows close here, so that the take ends and the
    // transport can stop, even when the record offset exceeds the punch
    // offset and the closing rule below could never be met.
    const bool at_end = g->tape->P >= g->tape->maxt;
    for (int i = 0; i < NTRACK; i++) {
        TTrack& t = g->tape->tt[i];
        if (at_end) {
            if (t.rin >= 0) {
                if (t.rout == ROUT_OPEN) t.rout = max64(at, t.rin);
                t.rin = -1;
            }
            continue;
        }
        if (rec_cond(g, i)) {
            if (t.rin < 0)
                open_window(g, t, at);
            else if (t.rout != ROUT_OPEN)
                t.rout = ROUT_OPEN;  // punch-out cancelled, same window goes on
        } else if (t.rin >= 0) {
            if (t.rout == ROUT_OPEN) t.rout = max64(at, t.rin);
            if (t.rout != ROUT_OPEN && g->tape->P - ce >= t.rout) t.rin = -1;
        }
    }
}

void rec_end_take(Eng* g) {
    if (g->tape->recm == 0 && g->tape->engaged == 1 && !any_window(g)) {
        g->tape->engaged = 0;
        g->tape->undo_take = g->tape->take_no;
        g->tape->undo_st = 1;
    }
}

void rec_track(Eng* g, int i, int64_t ce, int n) {
    if (i < 0 || i >= NTRACK || n <= 0) return;
    if (g->tape->tt[i].rin < 0) return;
    // The crossfade reads the old content: a clear still going on finishes.
    if (g->tape->tt[i].za < g->tape->tt[i].zb) tape_exchange(g, -1);
    if (n > MAX_BLOCK) n = MAX_BLOCK;
    float src[MAX_BLOCK];
    const float sel = g->tape->tp[TP_IN + i];  // truncated: 0 left, 1 right, else mix
    const float* in = nullptr;
    if (sel > -1.0f && sel < 1.0f)
        in = g->in->inL;
    else if (sel >= 1.0f && sel < 2.0f)
        in = g->in->inR;
    if (in) {
        for (int k = 0; k < n; k++) src[k] = in[k];
    } else {
        for (int k = 0; k < n; k++) src[k] = (g->in->inL[k] + g->in->inR[k]) * 0.5f;
    }
    tape_write(g, i, g->tape->P - ce, n, src);
}

void tape_undo(Eng* g) {
    if (g->tape->engaged || any_window(g) || g->tape->undo_st == 0) return;
    for (int i = 0; i < NTRACK; i++) {
        TTrack& t = g->tape->tt[i];
        if (t.take != g->tape->undo_take || t.bhi <= t.blo) continue;
        // The frames still to exchange become the ones already right and
        // the other way round: a press while an exchange is going on only
        // takes back what it has done so far, so any number of presses in a
        // row costs at most one exchange.
        if (t.xa >= t.xb) {
            t.xa = t.blo;
            t.xb = t.bhi;
            t.xup = 1;
        } else if (t.xb == t.bhi) {
            t.xb = t.xa;
            t.xa = t.blo;
            t.xup = 0;
        } else {
            t.xa = t.xb;
            t.xb = t.bhi;
            t.xup = 1;
        }
        const int64_t h = t.hi;
        t.hi = t.uhi;
        t.uhi = h;
        if (t.bhi > t.top) t.top = t.bhi;
    }
    g->tape->undo_st = g->tape->undo_st == 1 ? 2 : 1;
}

void tape_exchange(Eng* g, int64_t budget) {
    for (int i = 0; i < NTRACK; i++) {
        TTrack& t = g->tape->tt[i];
        if (t.xa >= t.xb) continue;
        int64_t a = t.xa, b = t.xb;
        if (budget >= 0) {
            if (budget == 0) return;
            if (b - a > budget) {
                if (t.xup)
                    b = a + budget;
                else
                    a = b - budget;
            }
            budget -= b - a;
        }
        int16_t* d = t.d;
        int16_t* u = t.u;
        for (int64_t p = a; p < b; p++) {
            const int16_t x = d[p];
            d[p] = u[p];
            u[p] = x;
        }
        if (t.xup)
            t.xa = b;
        else
            t.xb = a;
        // Cells across the boundary are rebuilt again with the next part.
        env_rebuild(g, i, a, b);
        if (t.xa >= t.xb) t.ver += 1;  // the host may read the result now
    }
    for (int i = 0; i < NTRACK; i++) {
        TTrack& t = g->tape->tt[i];
        if (t.za >= t.zb) continue;
        int64_t b = t.zb;
        if (budget >= 0) {
            if (budget == 0) return;
            if (b - t.za > budget) b = t.za + budget;
            budget -= b - t.za;
        }
        std::memset(t.d + t.za, 0, (size_t)(b - t.za) * sizeof(int16_t));
        t.za = b;
        if (t.za >= t.zb) {
            t.za = t.zb = 0;
            t.top = 0;  // nothing was written since the clear
            t.ver += 1;
        }
    }
}

void tape_clear(Eng* g, int i) {
    if (i < 0 || i >= NTRACK) return;
    TTrack& t = g->tape->tt[i];
    if (t.rin >= 0) return;
    t.xa = t.xb = 0;  // a pending undo of the track is moot
    // Frames beyond hi may hold material too (an undone take, a shorter
    // load over a longer one): clear up to the highest frame ever reached.
    // The samples are zeroed a slice per block (tape_exchange) and play as
    // silence meanwhile; top stays until they are.
    int64_t end = t.top > t.hi ? t.top : t.hi;
    if (end > g->tape->maxt) end = g->tape->maxt;
    if (t.za < t.zb) {
        if (end > t.zb) t.zb = end;
    } else if (end > 0) {
        t.za = 0;
        t.zb = end;
    }
    int64_t e = end / CELL + 1;
    if (e > g->tape->ncell) e = g->tape->ncell;
    std::memset(t.env, 0, (size_t)e);
    t.hi = 0;
    t.take = -1;
    if (t.za >= t.zb) {
        t.top = 0;
        t.ver += 1;
    }
}
