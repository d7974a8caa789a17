/* The smallest real host: loads two seconds of a plucked tone onto tape
 * track 0, plays the tape through the effects chain with the metronome on,
 * and prints the output peak and the head position of every second.
 * Usage: vexdsp_demo [sample-rate [block]] */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "vexdsp.h"

int main(int argc, char** argv) {
    int sr = argc > 1 ? atoi(argv[1]) : 48000;
    int block = argc > 2 ? atoi(argv[2]) : 256;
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

    float fx[P_COUNT] = {0};
    fx[P_BITS] = 16;
    fx[P_DS] = 1;
    fx[P_CUTOFF] = 18000;
    fx[P_MASTER] = 1;
    fx[P_REVON] = 1;
    fx[P_VSIZE] = 0.7f;
    fx[P_VMIX] = 0.3f;
    eng_set_fx(g, fx);
    float tp[TP_COUNT] = {0};
    tp[TP_MON] = 1;
    tp[TP_INGAIN] = 1;
    tp[TP_OUTVOL] = 1;
    tp[TP_MET] = 1;
    tp[TP_BPM] = 120;
    tp[TP_BEATS] = 4;
    tp[TP_CLICK] = 0.3f;
    tp[TP_WIND] = 30;
    for (int i = 0; i < 4; i++) {
        tp[TP_IN + i] = 2;
        tp[TP_VOL + i] = 0.8f;
    }
    eng_tape_params(g, tp);
    eng_tape(g, TC_PLAY, 0);

    printf("vexdsp %d: engine at %d Hz, %d-frame blocks, tape of %lld frames\n",
           vexdsp_version(), sr, block, (long long)eng_tape_max(g));
    double st[56];
    int per_sec = sr / block;
    for (int s = 0; s < 4; s++) {
        float pk = 0.0f;
        for (int b = 0; b < per_sec; b++) {
            eng_render(g, out);
            for (int i = 0; i < 2 * block; i++)
                if (fabsf(out[i]) > pk) pk = fabsf(out[i]);
        }
        eng_tape_status(g, st, 56);
        printf("second %d: peak %.4f, head at frame %.0f\n", s + 1, pk, st[0]);
    }
    free(out);
    free(tone);
    return 0;
}
