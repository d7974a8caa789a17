// Run-time binding of the ALSA PCM functions and the output-device routines
// shared by the backend threads. libasound is never linked: it is loaded on
// first use, so the engine works on machines without it.
#pragma once

#include <atomic>

struct Eng;

// libasound's own types, declared as its headers declare them, so that each
// entry of the table below has exactly the type of the function it holds
// while the library includes no ALSA header. tests/backend/alsa_types_test.cpp
// compiles this header after <alsa/asoundlib.h> and fails when a
// declaration here differs from libasound's (redeclaring these typedefs
// differently is itself an error there).
typedef struct _snd_pcm snd_pcm_t;
typedef unsigned long snd_pcm_uframes_t;
typedef long snd_pcm_sframes_t;
#ifndef __ALSA_PCM_H
// An enumeration cannot be declared ahead of its definition compatibly, so
// these are defined here (with the values used) unless ALSA's header came
// first.
#include "alsa_enums.h"
#endif

typedef int (*f_open)(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode);
typedef int (*f_setp)(snd_pcm_t* pcm, snd_pcm_format_t format, snd_pcm_access_t access,
                      unsigned int channels, unsigned int rate, int soft_resample,
                      unsigned int latency);
typedef int (*f_getp)(snd_pcm_t* pcm, snd_pcm_uframes_t* buffer_size,
                      snd_pcm_uframes_t* period_size);
typedef snd_pcm_sframes_t (*f_writei)(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size);
typedef snd_pcm_sframes_t (*f_readi)(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size);
typedef int (*f_recover)(snd_pcm_t* pcm, int err, int silent);
typedef int (*f_pcm)(snd_pcm_t* pcm);
typedef int (*f_delay)(snd_pcm_t* pcm, snd_pcm_sframes_t* delayp);
typedef const char* (*f_strerror)(int errnum);

// The bound functions, each named after its libasound function (snd_pcm_
// left out); valid once alsa_load has returned 1.
struct AlsaTable {
    f_open open;          // snd_pcm_open
    f_setp setp;          // snd_pcm_set_params
    f_getp getp;          // snd_pcm_get_params
    f_writei writei;      // snd_pcm_writei
    f_readi readi;        // snd_pcm_readi
    f_recover recover;    // snd_pcm_recover
    f_pcm drop;           // snd_pcm_drop
    f_pcm close;          // snd_pcm_close
    f_pcm start;          // snd_pcm_start
    f_delay delay;        // snd_pcm_delay
    f_strerror strerror;  // snd_strerror
};
extern AlsaTable A;

// The error snd_pcm_open returns for a device in use (-EBUSY).
enum { A_EBUSY = -16 };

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
int open_retry(snd_pcm_t** p, const char* dev, int capture);
// The wait between two of open_retry's attempts, in µs (usleep); tests
// replace it to count the waits without spending them.
extern std::atomic<void (*)(unsigned)> open_retry_sleep;

// Latency in µs for a buffer of frames at sr, clamped into the unsigned
// range (0 for non-positive sizes or rates).
unsigned latency_us(int frames, int sr);
