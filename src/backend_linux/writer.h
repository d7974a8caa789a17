// The output writer thread and its block routines (Linux build).
#pragma once

#include <atomic>

struct Eng;

// Converts L/R (on != 0) or the idle pattern (on == 0) to 16-bit stereo in
// pcm and writes it to the open output device (writer thread only).
void out_block(Eng* g, int on);

// Renders four more blocks fading to silence, writes them and closes the
// output device; nothing when no device is open (writer thread only).
void fade_close(Eng* g);

// The calling thread's CPU time in seconds.
double cpu_now();

// Called by the writer after each render with its thread CPU time in
// seconds when set (benchmarks collect the distribution; null otherwise).
using RenderProbe = void (*)(Eng* g, double seconds);
extern std::atomic<RenderProbe> writer_probe;

// The writer's wait between two attempts to open the output list or the
// microphone, in µs; returns
// early when the writer is being stopped. Tests replace it to count the
// waits, and to let each one end when they choose, without spending them.
using RetryWait = void (*)(Eng* g, int us);
extern std::atomic<RetryWait> writer_retry_wait;

// Stops the writer and waits for it to end, closing the device. Hosts
// never do this (writers run for the process); tests and benchmarks do.
void writer_stop(Eng* g);
