// Run-time binding of the ALSA PCM functions and the output-device routines
// shared by the backend threads. libasound is never linked: it is loaded on
// first use, so the engine works on machines without it.
#pragma once

#include <atomic>

struct Eng;

typedef int (*f_open)(void** pcm, const char* name, int stream, int mode);
typedef int (*f_setp)(void* pcm, int format, int access, unsigned channels,
                      unsigned rate, int soft_resample, unsigned latency_us);
typedef int (*f_getp)(void* pcm, unsigned long* buffer_size,
                      unsigned long* period_size);
typedef long (*f_writei)(void* pcm, const void* buffer, unsigned long frames);
typedef long (*f_readi)(void* pcm, void* buffer, unsigned long frames);
typedef int (*f_recover)(void* pcm, int err, int silent);
typedef int (*f_pcm)(void* pcm);
typedef const char* (*f_strerror)(int err);

// The bound functions; valid once alsa_load has returned 1.
struct AlsaTable {
    f_open open;
    f_setp setp;
    f_getp getp;
    f_writei writei;
    f_readi readi;
    f_recover recover;
    f_pcm drop;
    f_pcm close;
    f_pcm start;
    f_strerror strerror;
};
extern AlsaTable A;

// ALSA's own constants.
enum {
    A_PLAYBACK = 0,
    A_CAPTURE = 1,
    A_ACCESS_RW_INTERLEAVED = 3,
    A_FMT_S16_LE = 2,
    A_FMT_S24_LE = 6,
    A_FMT_S32_LE = 10,
    A_FMT_S24_3LE = 32,
    A_EBUSY = -16
};

// Loads "libasound.so.2" and binds the table, once per process (concurrent
// first calls bind once). 1 when bound; 0 when the library or a symbol is
// missing, which is never retried.
int alsa_load();

// Opens the first usable device of g->be->devs for playback (writer thread only).
// 1 on success (pcmh, dev, buffer/period/opened frames set, err emptied);
// 0 when none opened (err holds the last failure).
int a_open(Eng* g);

// Drops and closes the open output device, if any (writer thread only).
void a_close(Eng* g);

// Opens dev for the stream (capture != 0: capture), retrying every 100 ms
// while it answers busy, 30 attempts at most. Returns the last open result
// (0 or a negative error code).
int open_retry(void** p, const char* dev, int capture);
// The wait between two of open_retry's attempts, in µs (usleep); tests
// replace it to count the waits without spending them.
extern std::atomic<void (*)(unsigned)> open_retry_sleep;

// Latency in µs for a buffer of frames at sr, clamped into the unsigned
// range (0 for non-positive sizes or rates).
unsigned latency_us(int frames, int sr);
