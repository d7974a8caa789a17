// The writer's microphone path.
#include "mic.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "alsa.h"
#include "backend.h"
#include "engine/eng.h"
#include "input/ring.h"
#include "input/tapmic.h"
#include "tape/machine.h"
#include "writer.h"

namespace {

// mic_open varies the device fastest, then the channel count, then the latency. Both devices are
// tried in mono at 20 ms, then both in stereo, before 40 ms is considered.
const char* const kMicDevs[] = {"hw:0,0", "plughw:0,0"};
const unsigned kMicLatency[] = {20000, 40000, 80000};
const int kMicChannels[] = {1, 2};

// Progress lines go to the standard error stream, one per event.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fflush(stderr);
}

void count_under(Eng* g) {
    // in_under belongs to the render side: change it under the engine lock.
    ELockHold h(&g->core.lock);
    // Adding in unsigned makes a full counter wrap instead of overflowing a signed int.
    g->in->in_under = (int)((unsigned)g->in->in_under + 1u);
}

// Success or failure shows in m->h, which mic_step tests on return. Each path that gives up leaves
// it null.
void open_iteration(Eng* g, Mic* m) {
    const int n = g->core.block;
    fade_close(g);
    m->used[0] = 0;
    m->h = mic_open(g, m->used, MIC_USED);
    if (!m->h) {
        char e[160];
        g->be->cap_err.get(e, sizeof e);
        say("mic: can't open (%s)\n", e);
        // Dropping the request returns the next iteration to the normal output path, so the
        // microphone is tried again only once mic_want is set anew.
        g->tap->mic_want.store(0);
        if (!g->tap->duplex_fail.load()) {
            g->tap->duplex_fail.store(1);
            say("full-duplex: no (the mic won't open), the speaker goes quiet while it records\n");
        }
        writer_retry_wait.load(std::memory_order_relaxed)(g, 200000);
        return;
    }
    A.start(m->h);
    say("mic: opened %s, period %d, buffer %d\n", m->used, g->tap->mic_period.load(),
        g->tap->mic_buffer.load());
    g->tap->duplex.store(0);
    // Once duplex_fail is set, a later opening skips a_open and records with the speaker closed.
    if (!g->tap->duplex_fail.load()) {
        if (a_open(g)) {
            g->tap->duplex.store(1);
            g->tap->fade_in.store(4 * n);
            // Silent blocks ahead of the first rendered one, so that the
            // output never starves while the microphone paces the loop.
            std::memset(g->core.pcm, 0, sizeof(short) * 2 * (size_t)n);
            const long long buf = g->be->buffer_frames.load();
            // Stops one block short of a full buffer. With n = 256 and buf = 1024, f takes 256,
            // 512 and 768, so three blocks go in and room for one remains. A buffer under two
            // blocks gets none.
            for (long long f = n; f <= buf - n; f += n) {
                snd_pcm_t* h = g->be->pcmh.load();
                if (!h) break;
                A.writei(h, g->core.pcm, (unsigned long)n);
            }
            char dev[64];
            g->be->dev.get(dev, sizeof dev);
            say("full-duplex: yes, output %s period %d buffer %d, mic period %d buffer %d\n", dev,
                g->be->period_frames.load(), g->be->buffer_frames.load(), g->tap->mic_period.load(),
                g->tap->mic_buffer.load());
        } else {
            char e[160];
            g->be->err.get(e, sizeof e);
            say("full-duplex: no (output won't open with the mic: %s), the speaker goes quiet "
                "while it records\n",
                e);
            // mic_want stays set here, so the next iteration opens the microphone again and,
            // finding duplex_fail, goes straight to half duplex.
            g->tap->duplex_fail.store(1);
            mic_close(g, m);
            return;
        }
    } else {
        say("mic: recording, speaker closed\n");
    }
    g->tap->mic_on.store(1);
    // Candidates refused before the one that opened left their reasons in cap_err.
    g->be->cap_err.set("");
}

void read_iteration(Eng* g, Mic* m) {
    const int n = g->core.block;
    const int ch = g->tap->mic_ch.load();
    long r = A.readi(m->h, m->scratch, (unsigned long)n);
    // A failed read renders nothing and counts as one underrun, whether or not the stream
    // recovers.
    if (r < 0) {
        if (A.recover(m->h, (int)r, 1) >= 0) {
            A.start(m->h);
        } else {
            say("mic: read failed: %s\n", A.strerror((int)r));
            // With the handle gone, mic_step will not call release, so the shared flags are reset
            // here.
            mic_close(g, m);
            g->tap->mic_on.store(0);
            g->tap->mic_want.store(0);
            g->tap->duplex.store(0);
        }
        count_under(g);
        return;
    }
    const double c0 = cpu_now();
    int on;
    {
        // One hold of the lock spans filling the input, raising mic_direct and rendering, so the
        // render works on exactly this block.
        ELockHold h(&g->core.lock);
        for (int i = 0; i < n; i++) {
            // A stereo microphone gives its left channel; a short read
            // leaves the rest of the block silent.
            const float x = i < r ? (float)m->scratch[ch == 2 ? 2 * i : i] / 32768.0f : 0.0f;
            g->in->inL[i] = g->in->inR[i] = x;
        }
        g->tap->mic_direct.store(1, std::memory_order_release);
        on = render(g);
    }
    g->core.blocks.fetch_add(1);
    // In half duplex the block is still rendered, but it is not handed to the output and the load
    // figure stays as it was.
    if (g->tap->duplex.load() && g->be->pcmh.load()) {
        out_block(g, on);
        const double period = (double)n / g->core.sr;
        const float x = (float)((cpu_now() - c0) / period);
        // Smoothed over blocks: a load of 0.2 followed by a block at 0.4 gives 0.22. Since c0 is
        // taken after the read, waiting for the microphone is not counted.
        g->core.load.store(g->core.load.load() * 0.9f + x * 0.1f);
    }
    prefault(g, pf_writer_pages(g->core.block), true);  // as the writer does after a block
}

void release(Eng* g, Mic* m) {
    mic_close(g, m);
    g->tap->mic_on.store(0);
    // Read before it is cleared below, because both the message and the fade depend on how the
    // recording ran.
    const int duplex = g->tap->duplex.load();
    say(duplex ? "mic: closed (output stays on)\n" : "mic: done, speaker back on\n");
    // Back from half duplex the speaker fades in from silence.
    if (!duplex) g->tap->fade_in.store(4 * g->core.block);
    g->tap->duplex.store(0);
}

}  // namespace

snd_pcm_t* mic_open(Eng* g, char* used, int un) {
    const int n = g->core.block;
    for (unsigned lat : kMicLatency) {
        for (int ch : kMicChannels) {
            for (const char* dev : kMicDevs) {
                // One block must fit the scratch buffer: larger blocks are
                // refused rather than read past its end.
                if (n <= 0 || (long long)n * ch > MIC_SCRATCH) {
                    g->be->cap_err.setf("mic %s %dch %ums: a block of %d frames is too large", dev, ch,
                                    lat / 1000, n);
                    continue;
                }
                snd_pcm_t* h = nullptr;
                int e = open_retry(&h, dev, 1);
                if (e < 0) {
                    g->be->cap_err.setf("mic %s: %s", dev, A.strerror(e));
                    continue;
                }
                e = A.setp(h, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, (unsigned)ch,
                           (unsigned)g->core.sr, 1, lat);
                if (e < 0) {
                    g->be->cap_err.setf("mic %s %dch %ums: %s", dev, ch, lat / 1000, A.strerror(e));
                    // Each refused handle is closed before the next candidate, which may be the
                    // same device with other settings.
                    A.close(h);
                    continue;
                }
                snd_pcm_uframes_t buffer = 0, period = 0;
                A.getp(h, &buffer, &period);
                g->tap->mic_ch.store(ch);
                // Clamped while still unsigned long, so that the cast to int cannot overflow.
                g->tap->mic_period.store(period > 1000000 ? 1000000 : (int)period);
                g->tap->mic_buffer.store(buffer > 1000000 ? 1000000 : (int)buffer);
                if (used && un > 0) snprintf(used, (size_t)un, "%s, %d ch, %u ms", dev, ch, lat / 1000);
                return h;
            }
        }
    }
    return nullptr;
}

void mic_close(Eng*, Mic* m) {
    if (!m->h) return;
    A.drop(m->h);
    A.close(m->h);
    // Clearing the handle makes a second close harmless and tells mic_step that nothing is open.
    m->h = nullptr;
}

int mic_step(Eng* g, Mic* m) {
    if (g->tap->mic_want.load()) {
        if (!m->h) {
            open_iteration(g, m);
            // A failed opening ends the iteration; a successful one reads.
            if (!m->h) return 1;
        }
        // A microphone opened just above is read in the same iteration.
        read_iteration(g, m);
        return 1;
    }
    if (m->h) release(g, m);
    return 0;
}
