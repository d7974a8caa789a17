// The output writer thread: renders each block under the engine lock,
// converts it to 16-bit stereo and writes it to the first usable device of
// the host's list. The blocking write paces the loop; after each write the
// writer prefaults the pages its next renders will touch.
#include "writer.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "alsa.h"
#include "backend.h"
#include "engine/eng.h"
#include "input/ring.h"
#include "input/tapmic.h"
#include "mic.h"
#include "tape/machine.h"
#include "tape/tape.h"

std::atomic<RenderProbe> writer_probe{nullptr};

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "thread handle fits");

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

namespace {

// clamp(x) × gain × 32767 truncated toward zero; NaN is silence.
inline short to16(float x, float gain) {
    if (!(x == x)) return 0;
    float c = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    return (short)(c * gain * 32767.0f);
}

// Sleeps up to us microseconds, waking early when the writer is stopped.
void nap(Eng* g, int us) {
    while (us > 0 && g->be->run.load(std::memory_order_relaxed)) {
        int step = us < 10000 ? us : 10000;
        usleep((useconds_t)step);
        us -= step;
    }
}

// The round trip from the output back into the input ring, held at one
// value across runs. A sound server hands the capture over in whole
// periods, several at a time, on the tick on which it asks the output for
// a burst; how many of that tick's periods have reached the ring when the
// input starts varies from one opening to the next, and the round trip
// with it, by whole capture periods (through PulseAudio's null sinks here
// 13 056 or 13 824 frames with 768-frame periods, the longer one in about
// two runs of five). The writer
// works the round trip out from the two devices' delays and the ring's
// fill, and, between takes, moves the input by whole capture periods to
// the step nearest the record offset, which calibrate set to a measured
// round trip. The figure it works out misses what neither device counts
// (converters, a cable: a few dozen frames through the servers here), far
// less than half a period, so the step it picks is the measured one.
struct Trip {
    double est[64];  // latest figures, frames
    int n, pos;      // figures held, and where the next goes
    int skip;        // blocks to the next figure
    long run;        // blocks since the input started or last moved
};
const int TRIP_EVERY = 4;  // blocks between figures
// Seconds of running input before the input may move, for the servers'
// buffering to settle after the opening.
const double TRIP_SETTLE_S = 1.0;

void trip_reset(Trip& tr) {
    tr.n = tr.pos = tr.skip = 0;
    tr.run = 0;
}

// After a write: the round trip as the devices now stand, from the output's
// delay, the capture's latest read and the ring between them.
void trip_sample(Eng* g, Trip& tr) {
    if (tr.skip-- > 0) return;
    tr.skip = TRIP_EVERY - 1;
    snd_pcm_t* h = g->be->pcmh.load();
    if (!h || !g->tap->cap_open.load(std::memory_order_relaxed) || !g->in->in_started) return;
    snd_pcm_sframes_t out = 0;
    if (A.delay(h, &out) < 0) return;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const double now = (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
    const LinuxBackend* b = g->be;
    const unsigned s0 = b->cap_at_seq.load();
    const uint32_t head = b->cap_at_head.load();
    const double cap = b->cap_at_delay.load();
    const double at = b->cap_at_time.load();
    if ((s0 & 1) || b->cap_at_seq.load() != s0 || at <= 0.0) return;
    // Frames captured by now and not yet rendered: in the ring up to the
    // capture's read, still in the capture device then, and captured since;
    // plus those written and not yet played.
    const double ring = (double)(int32_t)(head - g->in->spsc.tail.load(std::memory_order_relaxed)) -
                        g->in->rfrac;
    tr.est[tr.pos] = ring + cap + (now - at) * g->core.sr + (double)out;
    tr.pos = (tr.pos + 1) & 63;
    if (tr.n < 64) tr.n++;
}

// Under the engine lock after a render: moves the input to the round trip
// nearest the record offset when it is a whole number of capture periods
// away and the figures agree with each other.
void trip_hold(Eng* g, Trip& tr) {
    if (!g->in->in_started) {
        trip_reset(tr);
        return;
    }
    tr.run++;
    const int cp = g->tap->cap_period.load(std::memory_order_relaxed);
    const int ob = g->core.out_burst.load(std::memory_order_relaxed);
    const int n = g->core.block;
    // Steady sides have one round trip; this is for bursty ones.
    if (cp <= 0 || (cp <= n && ob <= n)) return;
    if ((double)tr.run * n < TRIP_SETTLE_S * g->core.sr || tr.n < 64) return;
    if (g->tape->engaged) return;  // never within a take
    const int64_t want = tcomp_e(g);
    if (want <= 0) return;
    double v[64];
    std::memcpy(v, tr.est, sizeof v);
    std::sort(v, v + 64);
    // Figures taken while a thread was late scatter: then wait.
    if (v[48] - v[16] > 0.25 * cp) return;
    const long k = std::lround((v[32] - (double)want) / cp);
    if (k == 0 || k > 2 || k < -2) return;
    ring_shift(g, (int64_t)k * cp);
    trip_reset(tr);
}

}  // namespace

std::atomic<RetryWait> writer_retry_wait{nap};

namespace {

void* writer(void* arg) {
    Eng* g = (Eng*)arg;
    sched_param sp{};
    sp.sched_priority = 50;
    g->be->rt.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0);

    const int n = g->core.block;
    const double period = (double)n / g->core.sr;
    Mic mic{};
    Trip trip{};
    while (g->be->run.load()) {
        if (g->be->paused.load()) {
            // A pause holds everything, the microphone included.
            a_close(g);
            g->be->closed.store(1);
            usleep(10000);
            continue;
        }
        if (mic_step(g, &mic)) continue;
        g->be->closed.store(0);
        if (g->be->pcmh.load() && g->be->opened_frames.load() != g->be->want_frames.load())
            a_close(g);
        if (!g->be->pcmh.load() && !a_open(g)) {
            g->be->open_fails.fetch_add(1);
            writer_retry_wait.load(std::memory_order_relaxed)(g, 500000);
            continue;
        }
        g->be->open_fails.store(0);
        const double c0 = cpu_now();
        int on;
        {
            ELockHold h(&g->core.lock);
            on = render(g);
            trip_hold(g, trip);
        }
        const double spent = cpu_now() - c0;
        if (RenderProbe p = writer_probe.load(std::memory_order_relaxed)) p(g, spent);
        const float x = (float)(spent / period);
        g->core.load.store(g->core.load.load() * 0.9f + x * 0.1f);
        g->core.blocks.fetch_add(1);
        out_block(g, on);
        trip_sample(g, trip);
        // The device has just taken a block, so the next one is a buffer
        // away at least: time to make the pages the next renders will
        // touch present, a bounded number per block.
        prefault(g, pf_writer_pages(g->core.block), true);
    }
    mic_close(g, &mic);
    a_close(g);
    g->be->closed.store(1);
    return nullptr;
}

}  // namespace

void out_block(Eng* g, int on) {
    const int n = g->core.block;
    if (n <= 0) return;
    short* pcm = g->core.pcm;
    if (!on) {
        // Never all zeros: an idle block alternates +1/-1 on both channels.
        for (int i = 0; i < n; i++) pcm[2 * i] = pcm[2 * i + 1] = (i & 1) ? -1 : 1;
    } else {
        int fi = g->tap->fade_in.load(std::memory_order_relaxed);
        const float span = 4.0f * (float)n;
        for (int i = 0; i < n; i++) {
            float f = 1.0f;
            if (fi > 0) {
                f = 1.0f - (float)fi / span;
                fi--;
            }
            pcm[2 * i] = to16(g->core.L[i], f);
            pcm[2 * i + 1] = to16(g->core.R[i], f);
        }
        g->tap->fade_in.store(fi, std::memory_order_relaxed);
    }
    int done = 0;
    while (done < n) {
        snd_pcm_t* h = g->be->pcmh.load();
        if (!h) break;
        long w = A.writei(h, pcm + 2 * done, (unsigned long)(n - done));
        if (w >= 0) {
            done += (int)w;
            continue;
        }
        g->core.underruns.fetch_add(1);
        if (A.recover(h, (int)w, 1) < 0) {
            g->be->err.setf("write failed: %s", A.strerror((int)w));
            a_close(g);
        }
    }
}

void fade_close(Eng* g) {
    const int n = g->core.block;
    if (!g->be->pcmh.load()) return;
    if (n > 0) {
        const float span = 4.0f * (float)n;
        for (int b = 0; b < 4; b++) {
            snd_pcm_t* h = g->be->pcmh.load();
            if (!h) break;
            int on;
            {
                ELockHold lk(&g->core.lock);
                on = render(g);
            }
            for (int i = 0; i < n; i++) {
                float f = on ? 1.0f - (float)(b * n + i + 1) / span : 0.0f;
                g->core.pcm[2 * i] = to16(g->core.L[i], f);
                g->core.pcm[2 * i + 1] = to16(g->core.R[i], f);
            }
            long w = A.writei(h, g->core.pcm, (unsigned long)n);
            if (w < 0) A.recover(h, (int)w, 1);
        }
    }
    a_close(g);
}

bool backend_alloc(Eng* g) {
    g->be = new (std::nothrow) LinuxBackend();  // value-initialised: every field zero
    return g->be != nullptr;
}

void backend_free(Eng* g) {
    delete g->be;
    g->be = nullptr;
}

void backend_status(const Eng* g, float* o) {
    o[ST_BUFFER] = (float)g->be->buffer_frames.load(std::memory_order_relaxed);
    o[ST_RT] = (float)g->be->rt.load(std::memory_order_relaxed);
    o[ST_OPEN] = g->be->pcmh.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
}

void writer_stop(Eng* g) {
    if (!g || !g->be->run.load()) return;
    g->be->run.store(0);
    pthread_join((pthread_t)g->be->th, nullptr);
}

// --- host interface ---

extern "C" VEX_API int eng_start(Eng* g, const char* devs, int frames) {
    if (!g || !alsa_load()) return 0;
    // One writer per engine: a second start would run two writers through
    // the same buffers and device handle.
    int idle = 0;
    if (!g->be->run.compare_exchange_strong(idle, 1)) return 0;
    std::memset(g->be->devs, 0, sizeof g->be->devs);
    if (devs) std::strncpy(g->be->devs, devs, sizeof g->be->devs - 1);
    g->be->want_frames.store(frames);
    pthread_t t;
    if (pthread_create(&t, nullptr, writer, g) != 0) {
        g->be->run.store(0);
        return 0;
    }
    g->be->th = (unsigned long)t;
    return 1;
}

extern "C" VEX_API void eng_set_buffer(Eng* g, int frames) {
    if (g) g->be->want_frames.store(frames);
}

extern "C" VEX_API int eng_pause(Eng* g, int on) {
    if (!g) return 0;
    if (!on) {
        g->be->paused.store(0);
        return 1;
    }
    g->be->closed.store(0);
    g->be->paused.store(1);
    for (int i = 0; i < 100 && !g->be->closed.load(); i++) usleep(10000);
    return g->be->closed.load();
}

// Texts are copied for the calling thread, so that the returned pointer
// stays whole while the writer changes the text.
extern "C" VEX_API const char* eng_device(Eng* g) {
    static thread_local char out[sizeof g->be->dev.w];
    out[0] = 0;
    if (g) g->be->dev.get(out, sizeof out);
    return out;
}

extern "C" VEX_API const char* eng_error(Eng* g) {
    static thread_local char out[sizeof g->be->err.w];
    out[0] = 0;
    if (g) g->be->err.get(out, sizeof out);
    return out;
}

extern "C" VEX_API int eng_period(Eng* g) { return g ? g->be->period_frames.load() : 0; }
