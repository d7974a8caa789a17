/* Creates an engine, renders a few seconds of blocks and prints the peak of
 * each second: the smallest host there is. */
#include <math.h>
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
    float* out = malloc(sizeof(float) * 2 * (size_t)block);
    if (!out) return 1;
    printf("vexdsp %d, engine at %d Hz, %d-frame blocks\n", vexdsp_version(), sr, block);
    int per_sec = sr / block;
    for (int s = 0; s < 3; s++) {
        float pk = 0.0f;
        for (int b = 0; b < per_sec; b++) {
            eng_render(g, out);
            for (int i = 0; i < 2 * block; i++)
                if (fabsf(out[i]) > pk) pk = fabsf(out[i]);
        }
        printf("second %d: peak %.7g\n", s + 1, pk);
    }
    free(out);
    return 0;
}
