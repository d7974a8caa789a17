// Run-time ALSA binding and the output-device routines.
#include "alsa.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "backend.h"
#include "engine/eng.h"

// Loads libasound at run time and drives playback devices through the table it fills. alsa_load
// has to return 1 first, since a_open, a_close and open_retry call through A without checking its
// pointers. a_open tries the listed devices in order and publishes the first that accepts the
// format in pcmh, where a_close later finds it. open_retry works on a single named device and
// hands the handle to its caller.
AlsaTable A;

namespace {

int bind_table() {
    void* h = dlopen("libasound.so.2", RTLD_NOW);
    if (!h) return 0;
    // The library stays loaded whatever the outcome.
    struct {
        const char* name;
        void** slot;
    } syms[] = {
        {"snd_pcm_open", (void**)&A.open},
        {"snd_pcm_set_params", (void**)&A.setp},
        {"snd_pcm_get_params", (void**)&A.getp},
        {"snd_pcm_writei", (void**)&A.writei},
        {"snd_pcm_readi", (void**)&A.readi},
        {"snd_pcm_start", (void**)&A.start},
        {"snd_pcm_delay", (void**)&A.delay},
        {"snd_pcm_recover", (void**)&A.recover},
        {"snd_pcm_drop", (void**)&A.drop},
        {"snd_pcm_close", (void**)&A.close},
        {"snd_strerror", (void**)&A.strerror},
    };
    // One missing symbol makes the result 0, but the loop goes on, so the table may be partly
    // filled after a failure.
    int ok = 1;
    for (auto& s : syms) {
        *s.slot = dlsym(h, s.name);
        if (!*s.slot) ok = 0;
    }
    return ok;
}

}  // namespace

int alsa_load() {
    // A function-local static is initialised exactly once, and concurrent
    // first callers wait for that one initialisation.
    static const int bound = bind_table();
    return bound;
}

unsigned latency_us(int frames, int sr) {
    if (frames <= 0 || sr <= 0) return 0;
    double us = (double)frames * 1000000.0 / sr;
    // Converting a double outside the unsigned range is undefined, so large values stop here. An
    // ordinary case is 480 frames at 48000 Hz, which gives 10000 µs.
    if (us >= 4294967295.0) return 4294967295u;
    return (unsigned)us;
}

int a_open(Eng* g) {
    char list[sizeof g->be->devs];
    // The loop below overwrites newlines with terminators, so it works on a copy and leaves devs
    // whole for the next open.
    std::memcpy(list, g->be->devs, sizeof list);
    list[sizeof list - 1] = 0;
    const unsigned lat = latency_us(g->be->want_frames.load(), g->core.sr);
    const int want = g->be->want_frames.load();
    char* p = list;
    while (*p) {
        char* name = p;
        char* nl = std::strchr(p, '\n');
        if (nl) {
            *nl = 0;
            p = nl + 1;
        } else {
            p += std::strlen(p);
        }
        // Blank lines yield an empty name and are passed over.
        if (!*name) continue;
        snd_pcm_t* pcm = nullptr;
        int e = A.open(&pcm, name, SND_PCM_STREAM_PLAYBACK, 0);
        if (e < 0) {
            g->be->err.setf("%s: %s", name, A.strerror(e));
            continue;
        }
        e = A.setp(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                   (unsigned)g->core.sr, 1, lat);
        if (e < 0) {
            g->be->err.setf("%s set_params: %s", name, A.strerror(e));
            // The device did open, so its handle must be released before the next name is tried.
            A.close(pcm);
            continue;
        }
        snd_pcm_uframes_t buffer = 0, period = 0;
        A.getp(pcm, &buffer, &period);
        g->be->pcmh.store(pcm);
        g->be->buffer_frames.store(buffer > INT_MAX ? INT_MAX : (int)buffer);
        g->be->period_frames.store(period > INT_MAX ? INT_MAX : (int)period);
        // The writer renders a period of blocks back to back: the input
        // ring's controller and the capture's buffer size allow for it.
        g->core.out_burst.store(period > (1ul << 20) ? (1 << 20) : (int)period);
        g->be->opened_frames.store(want);
        g->be->dev.set(name);
        g->be->err.set("");
        return 1;
    }
    return 0;
}

void a_close(Eng* g) {
    snd_pcm_t* h = g->be->pcmh.load();
    if (!h) return;
    A.drop(h);
    A.close(h);
    // With the handle cleared, a second call returns at the null check instead of closing it
    // twice.
    g->be->pcmh.store(nullptr);
}

namespace {
void sleep_us(unsigned us) { usleep(us); }
}  // namespace

std::atomic<void (*)(unsigned)> open_retry_sleep{sleep_us};

int open_retry(snd_pcm_t** p, const char* dev, int capture) {
    int e = A_EBUSY;
    for (int i = 0; i < 30; i++) {
        e = A.open(p, dev, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
        if (e != A_EBUSY) return e;
        // Not after the last answer: 30 busy answers take about 3 s.
        if (i < 29) open_retry_sleep.load(std::memory_order_relaxed)(100000);
    }
    return e;
}
