// The writer's microphone path (Linux build): the microphone read in
// lock-step with the output, in full duplex or, when the speaker cannot stay
// open beside it, in half duplex with the speaker faded out.
#pragma once

struct Eng;
typedef struct _snd_pcm snd_pcm_t;  // as libasound declares it (alsa.h)

enum {
    MIC_SCRATCH = 8192,  // int16 values of one microphone block
    MIC_USED = 96        // the description printed after opening
};

// Writer-private microphone state.
struct Mic {
    snd_pcm_t* h;  // open microphone, or null
    short scratch[MIC_SCRATCH];
    char used[MIC_USED];
};

// Runs the microphone part of one writer iteration. Returns 1 when the
// iteration belongs to the microphone path (the writer goes on with the
// next iteration), 0 when the normal output path carries on (after releasing
// a microphone that is no longer wanted).
int mic_step(Eng* g, Mic* m);

// Tries the fixed candidates ("hw:0,0" then "plughw:0,0", mono then stereo,
// 20/40/80 ms); on success fills mic_ch, mic_period, mic_buffer and writes
// "DEVICE, N ch, L ms" into used (at most un - 1 characters). Null when none
// opens; cap_err then holds the last failure.
snd_pcm_t* mic_open(Eng* g, char* used, int un);

// Drops and closes the microphone if it is open (writer thread only).
void mic_close(Eng* g, Mic* m);
