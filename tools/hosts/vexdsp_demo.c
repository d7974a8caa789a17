/* The smallest real host: loads two seconds of a plucked tone onto tape
 * track 0, plays the tape through the effects chain with the metronome on,
 * and prints the output peak and the head position of every second.
 * Usage: vexdsp_demo [sample-rate [block]] */
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vexdsp.h"

static const char USAGE[] =
    "usage: vexdsp_demo [sample-rate [block]]\n"
    "  plays a tone from tape through the effects chain with the metronome\n"
    "  sample-rate  Hz, at least 160 (default 48000)\n"
    "  block        frames per block, 1..1024 (default 256)\n";

/* A whole decimal number within lo..hi, or 0. */
static int parse_int(const char* s, long lo, long hi, int* out) {
    char* end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi) return 0;
    *out = (int)v;
    return 1;
}

int main(int argc, char** argv) {
    int sr = 48000;
    int block = 256;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(USAGE, stdout);
            return 0;
        }
    }
    if (argc > 3 || (argc > 1 && !parse_int(argv[1], 160, 1000000000L, &sr)) ||
        (argc > 2 && !parse_int(argv[2], 1, 1024, &block))) {
        fputs(USAGE, stderr);
        return 2;
    }
    Eng* g = eng_create(sr, block);
    if (!g) {
        fprintf(stderr, "vexdsp_demo: cannot create an engine at %d Hz, %d frames\n",
                sr, block);
        return 1;
    }
    int64_t n = 2 * (int64_t)sr;
    int16_t* tone = malloc(sizeof(int16_t) * (size_t)n);
    float* out = malloc(sizeof(float) * 2 * (size_t)block);
    if (!tone || !out) return 1;
    for (int64_t i = 0; i < n; i++) {
        double t = (double)i / sr;
        tone[i] = (int16_t)(20000.0 * exp(-3.0 * t) * sin(2.0 * 3.141592653589793 * 220.0 * t));
    }
    eng_tape_load(g, 0, tone, n);

    /* The setters replace whole blocks: start from the defaults. */
    float fx[P_COUNT] = VEXDSP_FX_DEFAULTS;
    fx[P_REVON] = 1;
    fx[P_VSIZE] = 0.7f;
    fx[P_VMIX] = 0.3f;
    eng_set_fx(g, fx);
    float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    tp[TP_MET] = 1;
    tp[TP_CLICK] = 0.3f;
    eng_tape_params(g, tp);
    eng_tape(g, TC_PLAY, 0);

    printf("vexdsp %d: engine at %d Hz, %d-frame blocks, tape of %lld frames\n",
           vexdsp_version(), sr, block, (long long)eng_tape_max(g));
    double st[TST_COUNT];
    int per_sec = sr / block;
    for (int s = 0; s < 4; s++) {
        float pk = 0.0f;
        for (int b = 0; b < per_sec; b++) {
            eng_render(g, out);
            for (int i = 0; i < 2 * block; i++)
                if (fabsf(out[i]) > pk) pk = fabsf(out[i]);
        }
        eng_tape_status(g, st, TST_COUNT);
        printf("second %d: peak %.4f, head at frame %.0f\n", s + 1, pk, st[TST_HEAD]);
    }
    free(out);
    free(tone);
    return 0;
}
