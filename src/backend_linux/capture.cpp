// The capture thread: reads a line input from the first usable device of a
// host-supplied list, decodes it, converts its rate to the engine's and
// feeds the input ring (stereo) and the input tap (mono).
//
// The read-decode-deliver path allocates nothing and takes no lock; the
// queue lock is taken only to take over a new device list or format. Every
// buffer lives in the thread's own record, on its stack.
#include "capture.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "alsa.h"
#include "backend.h"
#include "capdec.h"
#include "engine/eng.h"
#include "input/ring.h"
#include "input/tapmic.h"

namespace {

const unsigned CAP_LATENCY_US = 6000;

// Buffer asked of a capture device, in µs. The writer renders a period of
// blocks back to back and a sound server hands input over in pieces of the
// same order (its playback and capture run on one timer): a buffer shorter
// than the output's period overruns at every burst. While the output's
// period fits in the usual 6 ms nothing changes; beyond that the buffer
// covers the period and half as much again.
unsigned cap_latency_us(const Eng* g) {
    const int ob = g->core.out_burst.load(std::memory_order_relaxed);
    const double us = ob > 0 && g->core.sr > 0 ? (double)ob * 1e6 / g->core.sr : 0.0;
    if (us <= CAP_LATENCY_US) return CAP_LATENCY_US;
    const double want = us * 1.5;
    return want > 2e6 ? 2000000u : (unsigned)want;
}

// Thread-private state.
struct Cap {
    char list[sizeof(((LinuxBackend*)nullptr)->cap_dev)];  // device list of this generation
    int gen;
    snd_pcm_t* h;  // open device, or null
    int per;   // frames per read
    int ch;    // channels of the open device
    int code;  // sample format of the open device
    unsigned lat;           // buffer asked for at opening, µs
    unsigned long buffer;   // device buffer, frames
    char cant[160];  // last "can't open" reason printed
    CapConv conv;
    uint8_t raw[CAP_MAX_READ * 2 * 4];
    float st[2 * CAP_MAX_READ];
    float mono[CAP_MAX_READ];
    float cst[2 * CAP_CONV_MAX];
    float cmono[CAP_CONV_MAX];
};

// One line on the standard error stream, written in one piece.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fputs(line, stderr);
    fflush(stderr);
}

// Sleeps up to ms milliseconds, in short slices, and wakes early when the
// host asks for another device list or the thread is being stopped: a new
// list is taken over at once rather than after the current wait.
void nap_gen(Eng* g, int gen, int ms) {
    for (int t = 0; t < ms; t += 10) {
        if (!g->be->cap_run.load(std::memory_order_relaxed) ||
            g->be->cap_gen.load(std::memory_order_relaxed) != gen)
            return;
        usleep(10000);
    }
}
void nap(Eng* g, const Cap& c, int ms) { nap_gen(g, c.gen, ms); }
void retry_wait(Eng* g, const Cap& c, int ms) {
    cap_retry_wait.load(std::memory_order_relaxed)(g, c.gen, ms);
}

void close_dev(Cap& c) {
    if (!c.h) return;
    A.drop(c.h);
    A.close(c.h);
    c.h = nullptr;
}

// One pass over the device list: format (preferred, then S16_LE) and
// channels (2, then 1) for each device until one opens. 1 when one did.
int try_open(Eng* g, Cap& c) {
    const int req = g->be->cap_rate_req.load(std::memory_order_relaxed);
    const int rate = req > 0 ? req : g->core.sr;
    char fmt[sizeof(((LinuxBackend*)nullptr)->cap_fmt_req)];
    {
        ELockHold q(&g->core.qlock);
        std::memcpy(fmt, g->be->cap_fmt_req, sizeof fmt);
    }
    fmt[sizeof fmt - 1] = 0;
    const int want = fmt_code(fmt);
    const int codes[2] = {want, CF_S16};
    const int ncodes = want == CF_S16 ? 1 : 2;

    const unsigned lat = cap_latency_us(g);
    const char* p = c.list;
    while (*p) {
        const char* e = std::strchr(p, '\n');
        const size_t len = e ? (size_t)(e - p) : std::strlen(p);
        char name[sizeof c.list];
        std::memcpy(name, p, len);
        name[len] = 0;
        p += len + (e ? 1 : 0);
        if (!len) continue;
        for (int f = 0; f < ncodes; f++) {
            for (int ch = 2; ch >= 1; ch--) {
                snd_pcm_t* h = nullptr;
                const int oe = A.open(&h, name, SND_PCM_STREAM_CAPTURE, 0);
                if (oe < 0) {
                    g->be->cap_err.setf("%s: %s", name, A.strerror(oe));
                    goto next_device;  // its other formats are not tried
                }
                const int se = A.setp(h, (snd_pcm_format_t)codes[f], SND_PCM_ACCESS_RW_INTERLEAVED, (unsigned)ch,
                                      (unsigned)rate, 1, lat);
                if (se < 0) {
                    g->be->cap_err.setf("%s %s %dch %dHz: %s", name, fmt_name(codes[f]), ch, rate,
                                    A.strerror(se));
                    A.close(h);
                    continue;
                }
                snd_pcm_uframes_t buffer = 0, period = 0;
                A.getp(h, &buffer, &period);
                c.per = period >= 1 && period <= CAP_MAX_READ ? (int)period : 128;
                c.h = h;
                c.ch = ch;
                c.code = codes[f];
                c.lat = lat;
                c.buffer = buffer;
                g->be->cap_rate.store(rate, std::memory_order_relaxed);
                g->be->cap_fmt.store(codes[f], std::memory_order_relaxed);
                g->be->cap_used.set(name);
                A.start(h);
                char sized[96] = "";
                if (lat != CAP_LATENCY_US)
                    std::snprintf(sized, sizeof sized,
                                  " (asked for %lu to cover the output's %d-frame period)",
                                  (unsigned long)((double)lat * rate / 1e6 + 0.5),
                                  g->core.out_burst.load(std::memory_order_relaxed));
                say("capture: opened %s, %s, %d ch, %d Hz%s, period %d, buffer %lu%s\n", name,
                    fmt_name(codes[f]), ch, rate,
                    rate != g->core.sr ? " (converted to the app rate in the engine)" : "", c.per,
                    buffer, sized);
                conv_reset(&c.conv);
                return 1;
            }
        }
    next_device:;
    }
    return 0;
}

// Decodes one read, raises the meters and hands the frames to the ring and
// the tap, converted to the engine rate when the device runs at another.
void deliver(Eng* g, Cap& c, int r) {
    const int mode = g->tap->cap_mode.load(std::memory_order_relaxed);
    float pk[2];
    const size_t bytes = (size_t)r * (size_t)fmt_bytes(c.code) * (size_t)c.ch;
    const int n = cap_decode(c.raw, bytes, c.code, c.ch, mode, c.st, c.mono, r, pk);
    cap_peak_raise(g->be->cap_pkc[0], pk[0]);
    cap_peak_raise(g->be->cap_pkc[1], pk[1]);
    const float rp = pk[0] > pk[1] ? pk[0] : pk[1];
    const float decayed = g->tap->cap_pk.load(std::memory_order_relaxed) * 0.97f;
    g->tap->cap_pk.store(decayed > rp ? decayed : rp, std::memory_order_relaxed);

    const int rate = g->be->cap_rate.load(std::memory_order_relaxed);
    const int tap = g->tap->tap_on.load(std::memory_order_acquire);
    if (rate > 0 && rate != g->core.sr) {
        const double step = (double)rate / (double)g->core.sr;
        // A read that converts to more than the buffers hold is delivered
        // in several pieces; the converter resumes where it stopped.
        int at = 0;
        while (at < n) {
            const int before = at;
            const int m = conv_run(&c.conv, c.st, n, &at, step, mode, c.cst, c.cmono, CAP_CONV_MAX);
            ring_push(g, c.cst, m);
            if (tap) tap_push(g, c.cmono, m);
            if (m == 0 && at == before) break;
        }
    } else {
        ring_push(g, c.st, n);
        if (tap) tap_push(g, c.mono, n);
    }
    // Counted once delivered, so that a count seen by another thread comes
    // with everything the read delivered. Single writer: a plain load and
    // store is exact.
    g->tap->cap_reads.store(g->tap->cap_reads.load(std::memory_order_relaxed) + 1.0,
                       std::memory_order_release);
}

// Notes where the capture stands after a read (backend.h), for the writer
// to work out the round trip from the output back into the ring.
void note_read(Eng* g, const Cap& c) {
    snd_pcm_sframes_t d = 0;
    // A delay beyond the device's buffer is not frames waiting in it: the
    // pulse plugin counts its server's start-up buffering for a second or
    // two after opening. Such a read is not noted.
    if (A.delay(c.h, &d) < 0 || d < 0 || (unsigned long)d > c.buffer) return;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int rate = g->be->cap_rate.load(std::memory_order_relaxed);
    const double scale = rate > 0 ? (double)g->core.sr / rate : 1.0;
    // Sequentially consistent throughout (no fences, which the thread
    // sanitizer cannot follow): a reader that sees the same even count
    // before and after its loads saw no store of this note between them.
    LinuxBackend* b = g->be;
    const unsigned s0 = b->cap_at_seq.load();
    b->cap_at_seq.store(s0 + 1);
    b->cap_at_head.store(g->in->spsc.write_at());
    b->cap_at_delay.store((double)d * scale);
    b->cap_at_time.store((double)ts.tv_sec + (double)ts.tv_nsec * 1e-9);
    b->cap_at_seq.store(s0 + 2);
}

void* capture(void* arg) {
    Eng* g = (Eng*)arg;
    sched_param sp{};
    sp.sched_priority = 52;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // best effort

    Cap c;  // on this thread's stack (about 130 KB)
    std::memset(&c, 0, sizeof c);
    c.gen = -1;
    c.per = 128;
    c.ch = 2;
    c.code = CF_S16;

    while (g->be->cap_run.load(std::memory_order_acquire)) {
        // 1. A new device list from the host.
        if (g->be->cap_gen.load(std::memory_order_relaxed) != c.gen) {
            if (c.h) {
                close_dev(c);
                say("capture: closed\n");
            }
            {
                ELockHold q(&g->core.qlock);
                std::memcpy(c.list, g->be->cap_dev, sizeof c.list);
                c.gen = g->be->cap_gen.load(std::memory_order_relaxed);
            }
            c.list[sizeof c.list - 1] = 0;
            g->tap->cap_open.store(0, std::memory_order_relaxed);
            g->be->cap_err.set("");
            c.cant[0] = 0;
        }
        // 2. Nothing to capture from.
        if (!c.list[0]) {
            nap(g, c, 50);
            continue;
        }
        // 3. Open the first usable device.
        if (!c.h) {
            if (!try_open(g, c)) {
                char why[sizeof c.cant];
                g->be->cap_err.get(why, sizeof why);
                if (std::strcmp(why, c.cant) != 0) {
                    say("capture: can't open (%s), retrying every second\n", why);
                    std::memcpy(c.cant, why, sizeof c.cant);
                }
                retry_wait(g, c, 1000);
                continue;
            }
            g->tap->cap_period.store(c.per, std::memory_order_relaxed);
            g->tap->cap_ch.store(c.ch, std::memory_order_relaxed);
            g->tap->cap_open.store(1, std::memory_order_relaxed);
            g->be->cap_err.set("");
            c.cant[0] = 0;
        }
        // 4. One blocking read paces the thread.
        long r = A.readi(c.h, c.raw, (unsigned long)c.per);
        if (r < 0) {
            if (A.recover(c.h, (int)r, 1) >= 0) {
                g->be->cap_xruns.fetch_add(1, std::memory_order_relaxed);
                A.start(c.h);
                continue;
            }
            g->be->cap_err.setf("read failed: %s", A.strerror((int)r));
            char why[160];
            g->be->cap_err.get(why, sizeof why);
            say("capture: %s (unplugged?)\n", why);
            close_dev(c);
            g->tap->cap_open.store(0, std::memory_order_relaxed);
            retry_wait(g, c, 500);
            continue;
        }
        if (r == 0) continue;
        if (r > c.per) r = c.per;  // never beyond the raw buffer
        // The output reopened with a longer period than this buffer was
        // sized for: open again with a buffer that covers it.
        if (cap_latency_us(g) > c.lat) {
            deliver(g, c, (int)r);
            close_dev(c);
            g->tap->cap_open.store(0, std::memory_order_relaxed);
            continue;
        }
        // 5 and 6.
        deliver(g, c, (int)r);
        note_read(g, c);
    }
    close_dev(c);
    g->tap->cap_open.store(0, std::memory_order_relaxed);
    return nullptr;
}

}  // namespace

std::atomic<CapRetryWait> cap_retry_wait{nap_gen};

extern "C" VEX_API int eng_cap_open(Eng* g, const char* dev, int mode) {
    if (!g || !alsa_load()) return 0;
    {
        ELockHold q(&g->core.qlock);
        const size_t n = dev ? strnlen(dev, sizeof g->be->cap_dev - 1) : 0;
        if (n) std::memcpy(g->be->cap_dev, dev, n);
        g->be->cap_dev[n] = 0;
        g->tap->cap_mode.store(mode, std::memory_order_relaxed);
        g->be->cap_gen.store(g->be->cap_gen.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    }
    // Only the first call starts the thread, even when two race.
    int idle = 0;
    if (!g->be->cap_run.compare_exchange_strong(idle, 1)) return 1;
    pthread_t t;
    if (pthread_create(&t, nullptr, capture, g) != 0) {
        g->be->cap_run.store(0);
        return 0;
    }
    g->be->cth = (unsigned long)t;
    return 1;
}

extern "C" VEX_API void eng_cap_config(Eng* g, const char* fmt, int rate) {
    if (!g) return;
    ELockHold q(&g->core.qlock);
    const size_t n = fmt ? strnlen(fmt, sizeof g->be->cap_fmt_req - 1) : 0;
    if (n) std::memcpy(g->be->cap_fmt_req, fmt, n);
    g->be->cap_fmt_req[n] = 0;
    g->be->cap_rate_req.store(rate, std::memory_order_relaxed);
}

// Copied for the calling thread, so that the returned text stays whole
// while the capture thread changes it.
extern "C" VEX_API const char* eng_cap_error(Eng* g) {
    static thread_local char out[sizeof g->be->cap_err.w];
    out[0] = 0;
    if (g) g->be->cap_err.get(out, sizeof out);
    return out;
}

extern "C" VEX_API void eng_cap_levels(Eng* g, double* o) {
    if (!g || !o) return;
    o[CL_PEAK_L] = cap_peak_take(g->be->cap_pkc[0]);
    o[CL_PEAK_R] = cap_peak_take(g->be->cap_pkc[1]);
    o[CL_CHANNELS] = g->tap->cap_ch.load(std::memory_order_relaxed);
    o[CL_RATE] = g->be->cap_rate.load(std::memory_order_relaxed);
    o[CL_FORMAT] = g->be->cap_fmt.load(std::memory_order_relaxed);
}

void cap_stop(Eng* g) {
    if (!g || !g->be->cap_run.load()) return;
    g->be->cap_run.store(0, std::memory_order_release);
    pthread_join((pthread_t)g->be->cth, nullptr);
}
