// No page fault inside a render: the tape and the delay lines are mapped
// lazily, and a first touch inside eng_render costs a page fault (tens of
// microseconds here, most of a short block on a loaded machine). With
// eng_prefault called between renders, as a host's non-real-time thread
// would, a ten-minute take with playback, effects, undo, redo and a clear
// renders without one. Minor faults are counted per render with
// getrusage(RUSAGE_THREAD) around each eng_render; the counts depend only on
// what the test drives, never on timing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vexdsp.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {
// While set, madvise's populate requests succeed and do nothing. A
// hypervisor that maps a page into the process only at its first access
// leaves populated pages as dear as that; without a fault to count there,
// this stand-in makes the difference visible as faults.
std::atomic<bool> hollow_populate{false};
}  // namespace

// Takes the C library's place for every caller, the engine included.
extern "C" int madvise(void* addr, size_t len, int advice) {
    if (hollow_populate.load() && (advice == MADV_POPULATE_READ || advice == MADV_POPULATE_WRITE))
        return 0;
    using Fn = int (*)(void*, size_t, int);
    static const Fn real = (Fn)dlsym(RTLD_NEXT, "madvise");
    return real(addr, len, advice);
}

namespace {

long minor_faults() {
    rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

// Resident memory of the process, in kB.
long resident_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A host rendering block by block, pushing one block of a sine before each
// render (unless push is off) and calling eng_prefault every `every`
// blocks (0: never).
struct Host {
    static const int SR = 48000, BLOCK = 256;
    Eng* g = eng_create(SR, BLOCK);
    int every;
    bool push = true;
    std::vector<float> out = std::vector<float>(2 * BLOCK), in = std::vector<float>(2 * BLOCK);
    double phase = 0.0;
    long blocks = 0, faults = 0, fault_blocks = 0, first_fault = -1;
    double st[56];

    explicit Host(int prefault_every) : every(prefault_every) {
        EXPECT_NE(g, nullptr);
        for (int b = 0; b < 8; b++) eng_render(g, out.data());
    }
    void block() {
        for (int i = 0; i < BLOCK; i++) {
            in[2 * i] = in[2 * i + 1] = 0.4f * (float)std::sin(phase);
            phase += 0.031;
        }
        if (push) eng_in_push(g, in.data(), BLOCK);
        if (every > 0 && blocks % every == 0) eng_prefault(g);
        const long f0 = minor_faults();
        eng_render(g, out.data());
        const long f = minor_faults() - f0;
        if (f > 0) {
            if (first_fault < 0) first_fault = blocks;
            fault_blocks++;
            faults += f;
        }
        blocks++;
    }
    const double* status() {
        eng_tape_status(g, st, 56);
        return st;
    }
    std::string report() const {
        char s[160];
        std::snprintf(s, sizeof s, "%ld faults in %ld of %ld blocks, the first in block %ld",
                      faults, fault_blocks, blocks, first_fault);
        return s;
    }
};

// Every effect, the metronome, three tracks playing one minute of material
// (and silence beyond it), track 0 armed on the left input.
void busy_session(Host& h) {
    float fx[P_COUNT] = {0.6f, 10, 2, 1, 2500, 0.6f, 0.25f, 0.7f, 0.6f, 1, 0.5f,
                         0.9f, 0.3f, 0.5f, 1, 1, 1, 1, 1};
    eng_set_fx(h.g, fx);
    float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    tp[TP_MET] = 1;
    tp[TP_CLICK] = 0.5f;
    tp[TP_ARM] = 1;
    tp[TP_IN] = 0;
    tp[TP_COMPE] = 300;  // writes 300 frames behind the head
    eng_tape_params(h.g, tp);
    std::vector<int16_t> pcm(Host::SR * 60);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(7000 * std::sin(0.013 * (double)i));
    for (int t = 1; t < 4; t++) eng_tape_load(h.g, t, pcm.data(), (int64_t)pcm.size());
}

// The first run of a code path in a process faults in its code and tables:
// not the engine's memory, and a host has run them before a take. A
// throwaway engine records, undoes and clears once beforehand.
void warm_up() {
    static bool done = false;
    if (done) return;
    done = true;
    Host w(1);
    busy_session(w);
    eng_tape(w.g, TC_REC, 0);
    for (int b = 0; b < 200; b++) w.block();
    eng_tape(w.g, TC_STOP, 0);
    for (int b = 0; b < 20; b++) w.block();
    eng_tape(w.g, TC_UNDO, 0);
    for (int b = 0; b < 20; b++) w.block();
    eng_tape(w.g, TC_CLEAR, 1);
    for (int b = 0; b < 20; b++) w.block();
}

}  // namespace

TEST(RtFault, TenMinuteTakeUndoRedoAndClearRenderWithoutPageFaults) {
    warm_up();
    Host h(4);  // about every 21 ms, as a host's timer thread might
    busy_session(h);
    const int64_t maxt = eng_tape_max(h.g);
    eng_tape(h.g, TC_REC, 0);
    // The take runs to the end of the tape, where the transport stops.
    while (h.status()[1] != TS_STOP || h.blocks < 100) h.block();
    EXPECT_GE(h.st[24], (double)maxt - 400) << "the take covered the whole tape";
    EXPECT_EQ(h.st[20], 1.0) << "the take is undoable";

    // Undo and redo exchange ten minutes of tape, 65536 frames a block.
    eng_tape(h.g, TC_UNDO, 0);
    for (int b = 0; b < 500; b++) h.block();
    EXPECT_EQ(h.status()[20], 2.0);
    EXPECT_EQ(h.st[24], 0.0) << "undone";
    eng_tape(h.g, TC_UNDO, 0);
    for (int b = 0; b < 500; b++) h.block();
    EXPECT_GE(h.status()[24], (double)maxt - 400) << "redone";

    // A five-second take on track 3 at 5:00, far beyond its minute of
    // material: the clear below then also zeroes four minutes of tape that
    // nothing ever wrote.
    float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    tp[TP_MET] = 1;
    tp[TP_CLICK] = 0.5f;
    tp[TP_ARM + 3] = 1;
    eng_tape_params(h.g, tp);
    eng_tape(h.g, TC_STOP, 0);
    for (int b = 0; b < 20; b++) h.block();
    eng_tape(h.g, TC_LOCATE, 300 * Host::SR);
    eng_tape(h.g, TC_REC, 0);
    eng_prefault(h.g);  // a host prepares the new place as it sends the locate
    for (int b = 0; b < 5 * Host::SR / Host::BLOCK; b++) h.block();
    eng_tape(h.g, TC_STOP, 0);
    for (int b = 0; b < 20; b++) h.block();
    EXPECT_GT(h.status()[24 + 8 * 3], 300.0 * Host::SR) << "track 3 recorded at 5:00";

    // Clears of the long take and of the track with the gap, then play
    // again from the start.
    eng_tape(h.g, TC_CLEAR, 0);
    eng_tape(h.g, TC_CLEAR, 3);
    for (int b = 0; b < 800; b++) h.block();
    EXPECT_EQ(h.status()[24], 0.0);
    EXPECT_EQ(h.st[24 + 8 * 3], 0.0);
    eng_tape(h.g, TC_LOCATE, 0);
    eng_tape(h.g, TC_PLAY, 0);
    for (int b = 0; b < 2000; b++) h.block();

    EXPECT_EQ(h.faults, 0) << h.report();
}

TEST(RtFault, WithoutPrefaultTheSameSessionFaults) {
    // The counter sees the faults the test above guards against.
    Host h(0);
    busy_session(h);
    eng_tape(h.g, TC_REC, 0);
    for (int b = 0; b < 2000; b++) h.block();
    EXPECT_GT(h.faults, 100) << h.report();
}

TEST(RtFault, PrefaultAccessesEveryPageItself) {
    warm_up();
    hollow_populate = true;
    Host h(1);
    busy_session(h);
    eng_tape(h.g, TC_REC, 0);
    for (int b = 0; b < 1000; b++) h.block();
    // A second take at a fresh place of the tape and its undo copy.
    eng_tape(h.g, TC_STOP, 0);
    for (int b = 0; b < 20; b++) h.block();
    eng_tape(h.g, TC_LOCATE, 400 * Host::SR);
    eng_tape(h.g, TC_REC, 0);
    for (int b = 0; b < 500; b++) h.block();
    hollow_populate = false;
    EXPECT_EQ(h.faults, 0) << h.report();
}

TEST(RtFault, IdleEngineStaysSmall) {
    warm_up();
    // Prefaulting an idle engine maps no memory of its own: the playback
    // window is read-mapped (the shared zero page), nothing is written.
    Host h(1);
    h.push = false;
    const long kb0 = resident_kb();
    for (int b = 0; b < 400; b++) h.block();  // 2 s of idle blocks
    const long kb1 = resident_kb();
    EXPECT_EQ(eng_prefault(h.g), 0) << "nothing left to do while nothing moves";
    EXPECT_LT(kb1 - kb0, 256) << kb0 << " kB before, " << kb1 << " kB after";
    EXPECT_EQ(h.faults, 0) << h.report();
}
