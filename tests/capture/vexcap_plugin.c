/* Test-only ALSA capture plugin "vexcap": a capture device paced by the
 * monotonic clock, whose behaviour the test configuration sets.
 *
 *   infile "PATH"     bytes delivered to the reader, in the stream's own
 *                     format (zeros after the end)
 *   ramp N            instead of a file: S16 counter, frame k channel c
 *                     holds (int16)(k * N + c * 16384)
 *   ppm N             clock offset in parts per million (+ = fast)
 *   formats "A/B"     accepted sample formats (default all four)
 *   channels N        only N channels (default 1 or 2)
 *   period_min N      smallest period in bytes
 *   fail_after N      frames after which reads fail with -ENODEV for good
 *   ctl "PATH"        a file holding an error number; when it names a
 *                     non-zero number the open fails with its negative
 *   count "PATH"      a file that gains one byte at every open
 *   xruns "PATH"      a file that gains a line at every overrun: the time
 *                     on the monotonic clock, in seconds
 *   stall_at N        one 150 ms stall after N frames (an overrun)
 * Empty strings and negative numbers leave a setting off.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    int tfd;
    FILE* in;
    long ramp;
    double ppm;
    long fail_after, stall_at;
    int stalled;
    double t0;                 /* start time, seconds */
    uint64_t consumed;         /* frames handed to the reader */
    uint64_t made;             /* frames the clock has produced at last look */
    uint64_t frames_total;     /* frames since open, across prepares */
    int failed;
    int running;
    char* xruns;
} vcap_t;

static double now(void);

/* Appends a line to the file at path: the time, or a bare mark. */
static void tally(const char* path, int with_time) {
    if (!path || !*path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    if (with_time) fprintf(f, "%.6f\n", now());
    else fputc('o', f);
    fclose(f);
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static void arm(vcap_t* v, int on) {
    struct itimerspec it;
    memset(&it, 0, sizeof it);
    if (on) {
        /* Wake a few times per period. */
        double p = (double)v->io.period_size / v->io.rate / 4;
        if (p < 0.0005) p = 0.0005;
        it.it_interval.tv_sec = (time_t)p;
        it.it_interval.tv_nsec = (long)((p - (time_t)p) * 1e9);
        it.it_value = it.it_interval;
    }
    timerfd_settime(v->tfd, 0, &it, NULL);
}

static int vcap_start(snd_pcm_ioplug_t* io) {
    vcap_t* v = io->private_data;
    v->t0 = now();
    v->consumed = v->made = 0;
    v->running = 1;
    arm(v, 1);
    return 0;
}

static int vcap_stop(snd_pcm_ioplug_t* io) {
    vcap_t* v = io->private_data;
    v->running = 0;
    arm(v, 0);
    return 0;
}

static snd_pcm_sframes_t vcap_pointer(snd_pcm_ioplug_t* io) {
    vcap_t* v = io->private_data;
    if (!v->running) return 0;
    double t = now() - v->t0;
    if (v->stall_at > 0 && !v->stalled && v->frames_total >= (uint64_t)v->stall_at) {
        v->stalled = 1;
        usleep(150000);
        t = now() - v->t0;
    }
    uint64_t made = (uint64_t)(t * io->rate * (1.0 + v->ppm * 1e-6));
    if (made - v->consumed > io->buffer_size) {
        tally(v->xruns, 1);
        return -EPIPE;
    }
    v->made = made;
    return (snd_pcm_sframes_t)(made % io->buffer_size);
}

static unsigned fmt_bytes(snd_pcm_format_t f) {
    switch (f) {
        case SND_PCM_FORMAT_S24_3LE: return 3;
        case SND_PCM_FORMAT_S24_LE:
        case SND_PCM_FORMAT_S32_LE: return 4;
        default: return 2;
    }
}

static snd_pcm_sframes_t vcap_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    vcap_t* v = io->private_data;
    if (v->fail_after >= 0 && v->frames_total + size > (uint64_t)v->fail_after) {
        v->failed = 1;
        return -ENODEV;
    }
    const unsigned fb = fmt_bytes(io->format) * io->channels;
    uint8_t* dst = (uint8_t*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
    if (v->in) {
        size_t got = fread(dst, 1, size * fb, v->in);
        memset(dst + got, 0, size * fb - got);
    } else {
        for (snd_pcm_uframes_t k = 0; k < size; k++)
            for (unsigned c = 0; c < io->channels; c++) {
                uint64_t idx = v->frames_total + k;
                int16_t s = (int16_t)(uint16_t)(idx * (uint64_t)v->ramp + c * 16384u);
                memcpy(dst + (k * io->channels + c) * 2, &s, 2);
            }
    }
    v->consumed += size;
    v->frames_total += size;
    return (snd_pcm_sframes_t)size;
}

static int vcap_prepare(snd_pcm_ioplug_t* io) {
    vcap_t* v = io->private_data;
    if (v->failed) return -ENODEV;
    v->consumed = v->made = 0;
    v->running = 0;
    return 0;
}

static int vcap_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                             unsigned short* revents) {
    vcap_t* v = io->private_data;
    uint64_t ticks;
    (void)pfd;
    (void)nfds;
    if (read(v->tfd, &ticks, sizeof ticks) < 0) { /* nothing pending */ }
    *revents = POLLIN;
    return 0;
}

static int vcap_close(snd_pcm_ioplug_t* io) {
    vcap_t* v = io->private_data;
    close(v->tfd);
    if (v->in) fclose(v->in);
    free(v->xruns);
    free(v);
    return 0;
}

static const snd_pcm_ioplug_callback_t vcap_cb = {
    .start = vcap_start,
    .stop = vcap_stop,
    .pointer = vcap_pointer,
    .transfer = vcap_transfer,
    .close = vcap_close,
    .prepare = vcap_prepare,
    .poll_revents = vcap_poll_revents,
};

static int format_of(const char* s, size_t n) {
    if (n == 6 && !strncmp(s, "S16_LE", n)) return SND_PCM_FORMAT_S16_LE;
    if (n == 6 && !strncmp(s, "S24_LE", n)) return SND_PCM_FORMAT_S24_LE;
    if (n == 6 && !strncmp(s, "S32_LE", n)) return SND_PCM_FORMAT_S32_LE;
    if (n == 7 && !strncmp(s, "S24_3LE", n)) return SND_PCM_FORMAT_S24_3LE;
    return -1;
}

SND_PCM_PLUGIN_DEFINE_FUNC(vexcap) {
    snd_config_iterator_t i, next;
    const char *infile = NULL, *formats = "S16_LE/S24_LE/S32_LE/S24_3LE", *ctl = NULL,
               *count = NULL, *xruns = NULL;
    long ramp = 0, channels = 0, period_min = 0, fail_after = -1, stall_at = -1;
    double ppm = 0;
    int err;
    (void)root;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "infile")) snd_config_get_string(n, &infile);
        else if (!strcmp(id, "formats")) snd_config_get_string(n, &formats);
        else if (!strcmp(id, "ctl")) snd_config_get_string(n, &ctl);
        else if (!strcmp(id, "count")) snd_config_get_string(n, &count);
        else if (!strcmp(id, "xruns")) snd_config_get_string(n, &xruns);
        else if (!strcmp(id, "ramp")) snd_config_get_integer(n, &ramp);
        else if (!strcmp(id, "channels")) snd_config_get_integer(n, &channels);
        else if (!strcmp(id, "period_min")) snd_config_get_integer(n, &period_min);
        else if (!strcmp(id, "fail_after")) snd_config_get_integer(n, &fail_after);
        else if (!strcmp(id, "stall_at")) snd_config_get_integer(n, &stall_at);
        else if (!strcmp(id, "ppm")) {
            long l;
            if (snd_config_get_integer(n, &l) == 0) ppm = (double)l;
            else snd_config_get_real(n, &ppm);
        } else {
            SNDERR("vexcap: unknown field %s", id);
            return -EINVAL;
        }
    }
    if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
    tally(count, 0);
    if (ctl && *ctl) {
        FILE* f = fopen(ctl, "r");
        int e = 0;
        if (f) {
            if (fscanf(f, "%d", &e) != 1) e = 0;
            fclose(f);
        }
        if (e) return -e;
    }
    vcap_t* v = calloc(1, sizeof *v);
    if (!v) return -ENOMEM;
    v->ramp = ramp;
    v->ppm = ppm;
    v->fail_after = fail_after;
    v->stall_at = stall_at;
    v->xruns = xruns && *xruns ? strdup(xruns) : NULL;
    if (infile && *infile && !(v->in = fopen(infile, "rb"))) {
        err = -errno;
        free(v->xruns);
        free(v);
        return err;
    }
    v->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    v->io.version = SND_PCM_IOPLUG_VERSION;
    v->io.name = "vexdsp test capture";
    v->io.callback = &vcap_cb;
    v->io.private_data = v;
    v->io.poll_fd = v->tfd;
    v->io.poll_events = POLLIN;
    v->io.mmap_rw = 0;
    v->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
    if ((err = snd_pcm_ioplug_create(&v->io, name, stream, mode)) < 0) {
        if (v->in) fclose(v->in);
        close(v->tfd);
        free(v->xruns);
        free(v);
        return err;
    }
    unsigned int acc[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned int fl[4];
    unsigned nf = 0;
    for (const char* s = formats; *s && nf < 4;) {
        const char* e = strchr(s, '/');
        size_t n = e ? (size_t)(e - s) : strlen(s);
        int f = format_of(s, n);
        if (f >= 0) fl[nf++] = (unsigned)f;
        s += n + (e ? 1 : 0);
    }
    if ((err = snd_pcm_ioplug_set_param_list(&v->io, SND_PCM_IOPLUG_HW_ACCESS, 2, acc)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&v->io, SND_PCM_IOPLUG_HW_FORMAT, nf, fl)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_CHANNELS,
                                               channels ? channels : 1, channels ? channels : 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_RATE, 4000, 384000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES,
                                               period_min > 64 ? period_min : 64, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&v->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128,
                                               8 << 20)) < 0) {
        snd_pcm_ioplug_delete(&v->io);
        return err;
    }
    *pcmp = v->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(vexcap);
