// The Linux audio backend's part of the engine record: the writer thread
// and its output device, the capture thread and its device, and the texts
// the hosts read back. Allocated at creation (backend_alloc).
#pragma once

#include <atomic>
#include <cstdint>

#include "text.h"

typedef struct _snd_pcm snd_pcm_t;  // as libasound declares it (alsa.h)

struct LinuxBackend {
    unsigned long th;  // writer thread handle
    std::atomic<int> run, paused, closed, want_frames, opened_frames,
        buffer_frames, period_frames, rt, open_fails;
    std::atomic<snd_pcm_t*> pcmh;  // open output device, or null
    char devs[256];   // written before the writer starts
    SText<64> dev;    // texts below: written by backend threads, read by hosts
    SText<160> err;
    unsigned long cth;  // capture thread handle
    std::atomic<int> cap_run, cap_gen;
    char cap_dev[512];   // under core.qlock
    SText<160> cap_err;  // shared by the capture thread and the microphone path
    SText<96> cap_used;
    std::atomic<int> cap_xruns;  // reads the device failed and recovered from (overruns)
    char cap_fmt_req[16];        // under core.qlock
    std::atomic<int> cap_rate_req, cap_rate, cap_fmt;
    std::atomic<float> cap_pkc[2];
    // Where the capture stood after its latest read: the input ring's head
    // once the read was in, the frames the device still held (its delay, at
    // the engine rate) and when (monotonic seconds). The capture thread
    // writes them under the sequence count cap_at_seq (odd while it
    // writes), all sequentially consistent; the writer reads them.
    std::atomic<unsigned> cap_at_seq;
    std::atomic<uint32_t> cap_at_head;
    std::atomic<double> cap_at_delay, cap_at_time;
};
