// The writer's microphone path (Linux build).
#pragma once

struct Eng;

// Writer-private microphone state.
struct Mic {
    void* h;  // open microphone, or null
};

// Runs the microphone part of one writer iteration. Returns 1 when the
// iteration belongs to the microphone path (the writer goes on with the
// next iteration), 0 when the normal output path carries on.
int mic_step(Eng* g, Mic* m);

// Closes the microphone if it is open (writer thread only).
void mic_close(Eng* g, Mic* m);
