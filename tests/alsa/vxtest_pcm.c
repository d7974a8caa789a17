/* A test-only ALSA PCM plugin ("vxtest") for the backend and capture tests:
 * one device for playback and capture that can be paced in real time or by
 * a clock the test owns, and that can answer busy, fail to open, stall,
 * overrun, vanish and return, as each test configures it.
 *
 * The clock. Without `clock` the device runs on the monotonic clock, ppm
 * fast or slow. With `clock PATH` it runs on the frame counter of a file the
 * test maps (vxclock.h): its position moves only when the test advances the
 * counter, so a test of what the engine does with a device never depends on
 * when the scheduler runs which thread. libasound sees the position modulo
 * the buffer: a test advances it by less than a buffer at a time, except to
 * make an underrun or overrun.
 *
 * Configuration fields (all optional; empty strings and negative numbers
 * leave a setting off; numbers may also be given as strings, for values
 * taken from the environment):
 *   rate N         only this rate (default: 4000 .. 384000)
 *   channels N     only this channel count (default: 1 or 2)
 *   formats "A/B"  accepted sample formats among S16_LE, S24_LE, S32_LE and
 *                  S24_3LE (default S16_LE)
 *   period_min N   smallest period in bytes
 *   clock PATH     the test's clock (above)
 *   ppm N          offset of the real-time clock, parts per million (+ fast)
 *   infile PATH    capture delivers this file's bytes in the stream's own
 *                  format (then silence; a file that cannot be read: silence)
 *   ramp N         capture without a file: a 16-bit counter, frame k channel
 *                  c holds (int16)(k * N + c * 16384); 0: silence
 *   fail N         every open fails with this errno
 *   ctl PATH       a file holding an errno: the open fails with it while it
 *                  is not 0
 *   busy PATH      a counter file: an open with k > 0 in it writes k - 1 and
 *                  answers busy; k < 0 answers busy for ever
 *   gate PATH      while this file exists the device is gone (the open and a
 *                  running stream fail with -ENODEV)
 *   fail_after N   after N frames transfers fail with -ENODEV for good
 *   hold PATH      a file that exists while this device is open
 *   count PATH     gains a line (the monotonic time, s) at every open
 *   xruns PATH     gains a line (the time) whenever a capture reader falls
 *                  more than half a buffer behind, and at every overrun or
 *                  underrun: the moments input may be lost or late
 *   stall_at N     after N frames one transfer stalls for stall_ms (the
 *                  clock runs on: an underrun or overrun)
 *   stall_ms N     length of that stall (default 100)
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "vxclock.h"

typedef struct {
    snd_pcm_ioplug_t io;
    int tfd;
    FILE* in;
    long ramp;
    double ppm;
    long long stall_at, fail_after;
    int stall_ms, stalled, failed, running, late, xrun;
    char gate[256], hold[256], xruns[256];
    VxClock* clk;     /* the test's clock, or null: the monotonic clock */
    double t0;        /* start on the monotonic clock, s */
    uint64_t c0;      /* start on the test's clock, frames */
    uint64_t moved;   /* frames transferred since prepare */
    uint64_t last;    /* the clock's frames at the last look */
    uint64_t total;   /* frames transferred since open */
} VX;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Appends the time to the file at path, one line each. */
static void tally(const char* path) {
    if (!path || !*path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%.6f\n", now());
    fclose(f);
}

static int gone(const VX* v) { return v->gate[0] && access(v->gate, F_OK) == 0; }

/* Frames the device's clock has run since the start. */
static uint64_t elapsed(const VX* v) {
    if (v->clk && vxclock_get(&v->clk->loose)) {
        /* Always ready, by a period at most at each look (libasound sees
         * the position modulo the buffer). */
        if (v->io.stream == SND_PCM_STREAM_CAPTURE) return v->moved + v->io.period_size;
        const uint64_t e = v->last + v->io.period_size;
        return e < v->moved ? e : v->moved;
    }
    if (v->clk) return vxclock_get(&v->clk->now) - v->c0;
    const double s = now() - v->t0;
    return (uint64_t)(s * v->io.rate * (1.0 + v->ppm * 1e-6));
}

static void arm(VX* v, int on) {
    struct itimerspec it;
    memset(&it, 0, sizeof it);
    if (on) {
        /* A few wake-ups a period; on the test's clock every millisecond,
         * so that a step the test takes is seen at once. */
        double p = v->clk ? 0.001 : (double)v->io.period_size / v->io.rate / 4;
        if (p < 0.0005) p = 0.0005;
        it.it_interval.tv_sec = (time_t)p;
        it.it_interval.tv_nsec = (long)((p - (double)(time_t)p) * 1e9);
        it.it_value = it.it_interval;
    }
    timerfd_settime(v->tfd, 0, &it, NULL);
}

static void note_xrun(VX* v) {
    if (v->xrun) return;
    v->xrun = 1;
    if (v->clk) vxclock_add(&v->clk->xruns, 1);
    if (!v->late) tally(v->xruns);
}

static int vx_start(snd_pcm_ioplug_t* io) {
    VX* v = io->private_data;
    v->t0 = now();
    v->c0 = v->clk ? vxclock_get(&v->clk->now) : 0;
    v->running = 1;
    v->late = 0;
    arm(v, 1);
    return 0;
}

static int vx_stop(snd_pcm_ioplug_t* io) {
    VX* v = io->private_data;
    v->running = 0;
    arm(v, 0);
    return 0;
}

static snd_pcm_sframes_t vx_pointer(snd_pcm_ioplug_t* io) {
    VX* v = io->private_data;
    if (!v->running) return 0;
    const uint64_t e = elapsed(v);
    v->last = e;
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        /* Played beyond what was written: an underrun. */
        if (e > v->moved) {
            note_xrun(v);
            return -EPIPE;
        }
    } else {
        const uint64_t lag = e - v->moved;
        if (lag > io->buffer_size / 2) {
            if (!v->late) tally(v->xruns);
            v->late = 1;
        } else {
            v->late = 0;
        }
        if (lag > io->buffer_size) {
            note_xrun(v);
            return -EPIPE;
        }
    }
    return (snd_pcm_sframes_t)(e % io->buffer_size);
}

static unsigned fmt_bytes(snd_pcm_format_t f) {
    switch (f) {
        case SND_PCM_FORMAT_S24_3LE: return 3;
        case SND_PCM_FORMAT_S24_LE:
        case SND_PCM_FORMAT_S32_LE: return 4;
        default: return 2;
    }
}

static snd_pcm_sframes_t vx_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    VX* v = io->private_data;
    if (gone(v)) return -ENODEV;
    if (v->fail_after >= 0 && v->total + size > (uint64_t)v->fail_after) {
        v->failed = 1;
        return -ENODEV;
    }
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        /* Interleaved: one run of frames from the first area. */
        const size_t fb = (size_t)fmt_bytes(io->format) * io->channels;
        uint8_t* dst = (uint8_t*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
        if (v->in) {
            const size_t got = fread(dst, 1, size * fb, v->in);
            memset(dst + got, 0, size * fb - got);
        } else if (v->ramp) {
            for (snd_pcm_uframes_t k = 0; k < size; k++)
                for (unsigned c = 0; c < io->channels; c++) {
                    const uint64_t idx = v->total + k;
                    const int16_t s = (int16_t)(uint16_t)(idx * (uint64_t)v->ramp + c * 16384u);
                    memcpy(dst + (k * io->channels + c) * 2, &s, 2);
                }
        } else {
            memset(dst, 0, size * fb);
        }
    }
    v->moved += size;
    v->total += size;
    if (v->clk) vxclock_add(&v->clk->moved, size);
    if (v->stall_at > 0 && !v->stalled && v->total >= (uint64_t)v->stall_at) {
        v->stalled = 1;
        usleep((useconds_t)v->stall_ms * 1000);
    }
    return (snd_pcm_sframes_t)size;
}

static int vx_prepare(snd_pcm_ioplug_t* io) {
    VX* v = io->private_data;
    if (gone(v) || v->failed) return -ENODEV;
    v->running = 0;
    v->moved = 0;
    v->last = 0;
    v->xrun = 0;
    arm(v, 1);
    return 0;
}

static int vx_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned n,
                      unsigned short* revents) {
    VX* v = io->private_data;
    uint64_t ticks;
    (void)pfd;
    (void)n;
    while (read(v->tfd, &ticks, sizeof ticks) > 0) {
    }
    *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    return 0;
}

static void vx_free(VX* v) {
    if (v->tfd >= 0) close(v->tfd);
    if (v->in) fclose(v->in);
    if (v->hold[0]) unlink(v->hold);
    if (v->clk) munmap(v->clk, sizeof *v->clk);
    free(v);
}

static int vx_close(snd_pcm_ioplug_t* io) {
    vx_free(io->private_data);
    return 0;
}

static const snd_pcm_ioplug_callback_t vx_cb = {
    .start = vx_start,
    .stop = vx_stop,
    .pointer = vx_pointer,
    .transfer = vx_transfer,
    .close = vx_close,
    .prepare = vx_prepare,
    .poll_revents = vx_revents,
};

static int take_busy(const char* path) {
    FILE* f = fopen(path, "r+");
    if (!f) return 0;
    long k = 0;
    if (fscanf(f, "%ld", &k) != 1) k = 0;
    const int busy = k != 0;
    if (k > 0) {
        rewind(f);
        fprintf(f, "%ld        \n", k - 1);
    }
    fclose(f);
    return busy;
}

/* The errno in the file at path, 0 when it holds none. */
static int read_errno(const char* path) {
    FILE* f = fopen(path, "r");
    int e = 0;
    if (!f) return 0;
    if (fscanf(f, "%d", &e) != 1) e = 0;
    fclose(f);
    return e;
}

static VxClock* map_clock(const char* path) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return NULL;
    void* p = mmap(NULL, sizeof(VxClock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? NULL : (VxClock*)p;
}

static long get_num(snd_config_t* n) {
    long v = 0;
    double d = 0;
    const char* s = NULL;
    if (snd_config_get_integer(n, &v) == 0) return v;
    if (snd_config_get_real(n, &d) == 0) return (long)d;
    if (snd_config_get_string(n, &s) == 0 && s) return strtol(s, NULL, 10);
    return 0;
}

static const char* get_str(snd_config_t* n) {
    const char* s = NULL;
    return snd_config_get_string(n, &s) == 0 && s && *s ? s : NULL;
}

static int format_of(const char* s, size_t n) {
    if (n == 6 && !strncmp(s, "S16_LE", n)) return SND_PCM_FORMAT_S16_LE;
    if (n == 6 && !strncmp(s, "S24_LE", n)) return SND_PCM_FORMAT_S24_LE;
    if (n == 6 && !strncmp(s, "S32_LE", n)) return SND_PCM_FORMAT_S32_LE;
    if (n == 7 && !strncmp(s, "S24_3LE", n)) return SND_PCM_FORMAT_S24_3LE;
    return -1;
}

SND_PCM_PLUGIN_DEFINE_FUNC(vxtest) {
    snd_config_iterator_t i, next;
    const char *busy = NULL, *gate = NULL, *hold = NULL, *infile = NULL, *ctl = NULL,
               *count = NULL, *xruns = NULL, *clock = NULL, *formats = "S16_LE";
    long rate = 0, channels = 0, fail = 0, period_min = 0, ramp = 0, ppm = 0;
    long stall_at = -1, stall_ms = 100, fail_after = -1;
    int err;
    (void)root;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "busy")) busy = get_str(n);
        else if (!strcmp(id, "gate")) gate = get_str(n);
        else if (!strcmp(id, "hold")) hold = get_str(n);
        else if (!strcmp(id, "infile")) infile = get_str(n);
        else if (!strcmp(id, "ctl")) ctl = get_str(n);
        else if (!strcmp(id, "count")) count = get_str(n);
        else if (!strcmp(id, "xruns")) xruns = get_str(n);
        else if (!strcmp(id, "clock")) clock = get_str(n);
        else if (!strcmp(id, "formats")) formats = get_str(n) ? get_str(n) : formats;
        else if (!strcmp(id, "rate")) rate = get_num(n);
        else if (!strcmp(id, "channels")) channels = get_num(n);
        else if (!strcmp(id, "fail")) fail = get_num(n);
        else if (!strcmp(id, "period_min")) period_min = get_num(n);
        else if (!strcmp(id, "ramp")) ramp = get_num(n);
        else if (!strcmp(id, "ppm")) ppm = get_num(n);
        else if (!strcmp(id, "stall_at")) stall_at = get_num(n);
        else if (!strcmp(id, "stall_ms")) stall_ms = get_num(n);
        else if (!strcmp(id, "fail_after")) fail_after = get_num(n);
        else {
            SNDERR("vxtest: unknown field %s", id);
            return -EINVAL;
        }
    }
    tally(count);
    if (ctl && (err = read_errno(ctl)) != 0) return -err;
    if (fail > 0) return -(int)fail;
    if (busy && take_busy(busy)) return -EBUSY;
    if (gate && access(gate, F_OK) == 0) return -ENODEV;

    VX* v = calloc(1, sizeof *v);
    if (!v) return -ENOMEM;
    v->tfd = -1;
    v->ramp = ramp;
    v->ppm = (double)ppm;
    v->stall_at = stall_at;
    v->stall_ms = stall_ms > 0 ? (int)stall_ms : 0;
    v->fail_after = fail_after;
    if (gate) snprintf(v->gate, sizeof v->gate, "%s", gate);
    if (xruns) snprintf(v->xruns, sizeof v->xruns, "%s", xruns);
    if (clock && !(v->clk = map_clock(clock))) {
        err = -errno;
        vx_free(v);
        return err ? err : -EINVAL;
    }
    if (infile) v->in = fopen(infile, "rb");
    v->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (v->tfd < 0) {
        err = -errno;
        vx_free(v);
        return err;
    }
    if (hold) {
        snprintf(v->hold, sizeof v->hold, "%s", hold);
        FILE* f = fopen(hold, "w");
        if (f) fclose(f);
    }
    v->io.version = SND_PCM_IOPLUG_VERSION;
    v->io.name = "vexdsp test device";
    v->io.callback = &vx_cb;
    v->io.private_data = v;
    v->io.poll_fd = v->tfd;
    v->io.poll_events = POLLIN;
    v->io.mmap_rw = 0;
    v->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    if ((err = snd_pcm_ioplug_create(&v->io, name, stream, mode)) < 0) {
        vx_free(v);
        return err;
    }
    static const unsigned acc[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned fl[4];
    unsigned nf = 0;
    for (const char* s = formats; *s && nf < 4;) {
        const char* e = strchr(s, '/');
        const size_t len = e ? (size_t)(e - s) : strlen(s);
        const int f = format_of(s, len);
        if (f >= 0) fl[nf++] = (unsigned)f;
        s += len + (e ? 1 : 0);
    }
    const unsigned ch_lo = channels > 0 ? (unsigned)channels : 1;
    const unsigned ch_hi = channels > 0 ? (unsigned)channels : 2;
    const unsigned r_lo = rate > 0 ? (unsigned)rate : 4000;
    const unsigned r_hi = rate > 0 ? (unsigned)rate : 384000;
    if ((err = snd_pcm_ioplug_set_param_list(&v->io, SND_PCM_IOPLUG_HW_ACCESS, 2, acc)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&v->io, SND_PCM_IOPLUG_HW_FORMAT, nf, fl)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_CHANNELS, ch_lo, ch_hi)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_RATE, r_lo, r_hi)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                               period_min > 64 ? (unsigned)period_min : 64,
                                               1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128,
                                               8 << 20)) < 0) {
        snd_pcm_ioplug_delete(&v->io);
        return err;
    }
    if (v->clk) vxclock_add(&v->clk->opens, 1);
    *pcmp = v->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vxtest);
