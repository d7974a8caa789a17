/* A Windows host in miniature: loads vexdsp_x64.dll at run time with
 * LoadLibrary, looks up the functions it needs, creates an engine, renders
 * a few seconds of blocks and prints the peak of each second.
 * When the DLL exports eng_in_push, a 440 Hz tone is pushed as live input
 * before every block, so that the monitored input is heard.
 * Usage: vexdsp_win_host [rate [block [seconds]]]. Exit status 0 when every
 * peak is finite and above zero. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vexdsp.h"

typedef int (*version_fn)(void);
typedef Eng* (*create_fn)(int, int);
typedef void (*render_fn)(Eng*, float*);
typedef void (*in_push_fn)(Eng*, const float*, int);
typedef int (*tap_read_fn)(Eng*, float*, int);

/* GetProcAddress returns a generic function pointer; going through
 * void (*)(void) keeps the cast to the real type well-defined. */
static void (*lookup(HMODULE dll, const char* name))(void) {
    return (void (*)(void))GetProcAddress(dll, name);
}

static const char USAGE[] =
    "usage: vexdsp_win_host [rate [block [seconds]]]\n"
    "  loads vexdsp_x64.dll, renders and prints each second's peak\n"
    "  rate     Hz, at least 160 (default 48000)\n"
    "  block    frames per block, 1..1024 (default 256)\n"
    "  seconds  1..3600 (default 3)\n";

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
    const char* path = "vexdsp_x64.dll";
    int sr = 48000, block = 256, secs = 3;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(USAGE, stdout);
            return 0;
        }
    }
    if (argc > 4 || (argc > 1 && !parse_int(argv[1], 160, 1000000000L, &sr)) ||
        (argc > 2 && !parse_int(argv[2], 1, 1024, &block)) ||
        (argc > 3 && !parse_int(argv[3], 1, 3600, &secs))) {
        fputs(USAGE, stderr);
        return 2;
    }
    HMODULE dll = LoadLibraryA(path);
    if (!dll) {
        fprintf(stderr, "win_host: LoadLibrary(%s) failed, error %lu\n", path,
                (unsigned long)GetLastError());
        return 1;
    }
    version_fn version = (version_fn)lookup(dll, "vexdsp_version");
    create_fn create = (create_fn)lookup(dll, "eng_create");
    render_fn render = (render_fn)lookup(dll, "eng_render");
    in_push_fn in_push = (in_push_fn)lookup(dll, "eng_in_push");
    tap_read_fn tap_read = (tap_read_fn)lookup(dll, "eng_tap_read");
    if (!version || !create || !render) {
        fprintf(stderr, "win_host: %s lacks vexdsp_version, eng_create or eng_render\n",
                path);
        return 1;
    }

    Eng* g = create(sr, block);
    if (!g) {
        fprintf(stderr, "win_host: cannot create an engine at %d Hz, %d frames\n", sr,
                block);
        return 1;
    }
    float* out = malloc(sizeof(float) * 2 * (size_t)block);
    float* in = malloc(sizeof(float) * 2 * (size_t)block);
    if (!out || !in) return 1;
    printf("vexdsp %d from %s: engine at %d Hz, %d-frame blocks, input %s\n", version(),
           path, sr, block, in_push ? "440 Hz tone" : "none");

    int ok = 1;
    long long frame = 0;
    int per_sec = sr / block > 0 ? sr / block : 1;
    for (int s = 0; s < secs; s++) {
        float pk = 0.0f;
        long nonfinite = 0;
        for (int b = 0; b < per_sec; b++) {
            if (in_push) {
                for (int i = 0; i < block; i++) {
                    float v = 0.5f * (float)sin(6.283185307179586 * 440.0 *
                                                (double)(frame + i) / sr);
                    in[2 * i] = in[2 * i + 1] = v;
                }
                in_push(g, in, block);
                frame += block;
            }
            render(g, out);
            for (int i = 0; i < 2 * block; i++) {
                float a = fabsf(out[i]);
                if (!isfinite(a)) nonfinite++;
                else if (a > pk) pk = a;
            }
        }
        printf("second %d: peak %.7g\n", s + 1, pk);
        if (nonfinite) printf("second %d: %ld samples not finite\n", s + 1, nonfinite);
        if (pk <= 0.0f || nonfinite) ok = 0;
    }
    /* Nothing captures on Windows: the input tap stays empty. */
    if (tap_read && tap_read(g, out, 2 * block) != 0) {
        fprintf(stderr, "win_host: eng_tap_read returned samples\n");
        ok = 0;
    }
    free(in);
    free(out);
    if (!ok) fprintf(stderr, "win_host: silent or non-finite output\n");
    return ok ? 0 : 2;
}
