/* A test-only ALSA PCM plugin ("vxtest") for the backend tests: a device
 * paced in real time by a timer, which can also answer busy, fail to open,
 * stall once, or vanish and return, as each test configures it.
 *
 * Configuration fields (all optional):
 *   rate      fixed rate; other rates are refused (default: any)
 *   channels  fixed channel count (default: 1 or 2)
 *   busy      path of a counter file: an open with k > 0 in it writes k-1
 *             and answers busy; k < 0 answers busy for ever
 *   gate      path: while this file exists the device is gone (open fails
 *             with -ENODEV, a running stream fails with -ENODEV)
 *   fail      errno with which every open fails
 *   stall_at  after this many frames the stream stalls once for stall_ms
 *   stall_ms  length of that stall (default 100)
 *   hold      path of a file that exists while this device is open
 *   infile    capture reads this file's interleaved S16_LE frames (then
 *             silence); without it capture reads silence
 * Numbers may also be given as strings (for values taken from the
 * environment). */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    int tfd;
    char gate[256];
    char hold[256];
    FILE* in;
    long long moved;  /* frames transferred since prepare */
    long long stall_at;
    int stall_ms;
    int stalled;
    struct timespec t0;
    int running;
} VX;

static int gone(const VX* v) { return v->gate[0] && access(v->gate, F_OK) == 0; }

static long long elapsed_frames(const VX* v) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    double s = (t.tv_sec - v->t0.tv_sec) + (t.tv_nsec - v->t0.tv_nsec) * 1e-9;
    return (long long)(s * v->io.rate);
}

static void arm(VX* v, int on) {
    struct itimerspec it;
    memset(&it, 0, sizeof it);
    if (on) {
        long ns = (long)(1e9 * (double)v->io.period_size / v->io.rate);
        if (ns < 100000) ns = 100000;
        it.it_interval.tv_sec = ns / 1000000000;
        it.it_interval.tv_nsec = ns % 1000000000;
        it.it_value = it.it_interval;
    }
    timerfd_settime(v->tfd, 0, &it, NULL);
}

static int vx_start(snd_pcm_ioplug_t* io) {
    VX* v = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &v->t0);
    v->running = 1;
    /* playback starts with a full buffer queued */
    if (io->stream == SND_PCM_STREAM_PLAYBACK) v->moved = 0;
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
    long long e = elapsed_frames(v);
    if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        /* played beyond what was written since the start: underrun */
        long long queued = (long long)io->buffer_size + v->moved;
        if (e > queued) return -EPIPE;
    } else {
        if (e - v->moved > (long long)io->buffer_size) return -EPIPE;
    }
    return (snd_pcm_sframes_t)(e % (long long)io->buffer_size);
}

static snd_pcm_sframes_t vx_transfer(snd_pcm_ioplug_t* io,
                                     const snd_pcm_channel_area_t* areas,
                                     snd_pcm_uframes_t offset,
                                     snd_pcm_uframes_t size) {
    VX* v = io->private_data;
    if (gone(v)) return -ENODEV;
    if (io->stream == SND_PCM_STREAM_CAPTURE) {
        /* interleaved: one run of frames from the first area */
        const size_t fb = 2 * io->channels;
        char* dst = (char*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
        size_t got = v->in ? fread(dst, fb, size, v->in) : 0;
        memset(dst + got * fb, 0, (size - got) * fb);
    }
    if (v->running) v->moved += size;
    if (v->stall_at > 0 && !v->stalled && v->moved >= v->stall_at) {
        v->stalled = 1;
        usleep(v->stall_ms * 1000);
    }
    return size;
}

static int vx_prepare(snd_pcm_ioplug_t* io) {
    VX* v = io->private_data;
    if (gone(v)) return -ENODEV;
    v->running = 0;
    v->moved = 0;
    arm(v, 1);
    return 0;
}

static int vx_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned n,
                      unsigned short* revents) {
    VX* v = io->private_data;
    (void)pfd;
    (void)n;
    unsigned long long ticks;
    while (read(v->tfd, &ticks, sizeof ticks) > 0) {
    }
    *revents = io->stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    return 0;
}

static int vx_close(snd_pcm_ioplug_t* io) {
    VX* v = io->private_data;
    close(v->tfd);
    if (v->in) fclose(v->in);
    if (v->hold[0]) unlink(v->hold);
    free(v);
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
    int busy = k != 0;
    if (k > 0) {
        rewind(f);
        fprintf(f, "%ld        \n", k - 1);
    }
    fclose(f);
    return busy;
}

static long get_num(snd_config_t* n) {
    long v = 0;
    const char* s = NULL;
    if (snd_config_get_integer(n, &v) == 0) return v;
    if (snd_config_get_string(n, &s) == 0 && s) return strtol(s, NULL, 10);
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(vxtest) {
    snd_config_iterator_t i, next;
    const char* busy = NULL;
    const char* gate = NULL;
    const char* hold = NULL;
    const char* infile = NULL;
    long rate = 0, channels = 0, fail = 0, stall_at = 0, stall_ms = 100;
    (void)root;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "busy")) snd_config_get_string(n, &busy);
        else if (!strcmp(id, "gate")) snd_config_get_string(n, &gate);
        else if (!strcmp(id, "hold")) snd_config_get_string(n, &hold);
        else if (!strcmp(id, "infile")) snd_config_get_string(n, &infile);
        else if (!strcmp(id, "rate")) rate = get_num(n);
        else if (!strcmp(id, "channels")) channels = get_num(n);
        else if (!strcmp(id, "fail")) fail = get_num(n);
        else if (!strcmp(id, "stall_at")) stall_at = get_num(n);
        else if (!strcmp(id, "stall_ms")) stall_ms = get_num(n);
        else {
            SNDERR("vxtest: unknown field %s", id);
            return -EINVAL;
        }
    }
    if (fail) return -(int)fail;
    if (busy && busy[0] && take_busy(busy)) return -EBUSY;
    if (gate && gate[0] && access(gate, F_OK) == 0) return -ENODEV;

    VX* v = calloc(1, sizeof *v);
    if (!v) return -ENOMEM;
    v->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (v->tfd < 0) {
        free(v);
        return -errno;
    }
    if (gate) snprintf(v->gate, sizeof v->gate, "%s", gate);
    if (infile && infile[0]) v->in = fopen(infile, "rb");
    if (hold && hold[0]) {
        snprintf(v->hold, sizeof v->hold, "%s", hold);
        FILE* f = fopen(hold, "w");
        if (f) fclose(f);
    }
    v->stall_at = stall_at;
    v->stall_ms = (int)stall_ms;
    v->io.version = SND_PCM_IOPLUG_VERSION;
    v->io.name = "vexdsp test device";
    v->io.callback = &vx_cb;
    v->io.private_data = v;
    v->io.poll_fd = v->tfd;
    v->io.poll_events = POLLIN;
    v->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&v->io, name, stream, mode);
    if (err < 0) {
        close(v->tfd);
        if (v->in) fclose(v->in);
        if (v->hold[0]) unlink(v->hold);
        free(v);
        return err;
    }
    static const unsigned acc[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                   SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned fmt[] = {SND_PCM_FORMAT_S16_LE};
    snd_pcm_ioplug_set_param_list(&v->io, SND_PCM_IOPLUG_HW_ACCESS, 2, acc);
    snd_pcm_ioplug_set_param_list(&v->io, SND_PCM_IOPLUG_HW_FORMAT, 1, fmt);
    if (channels)
        snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_CHANNELS,
                                        (unsigned)channels, (unsigned)channels);
    else
        snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
    if (rate)
        snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_RATE,
                                        (unsigned)rate, (unsigned)rate);
    else
        snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
    snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    *pcmp = v->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vxtest);
