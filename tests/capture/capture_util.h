// Helpers of the capture tests (on top of tests/support): files of samples
// in a scratch directory, the capture thread's lines on the standard error
// stream, and an engine whose capture thread ends with the test.
#pragma once

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../alsa/devclock.h"
#include "backend_linux/capture.h"
#include "eng_parts.h"
#include "stepped_waits.h"
#include "test_support.h"

namespace captest {

inline double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Every wait is for something that happens on a correct engine however
// slow the machine; its seconds only keep a broken build from hanging.
using ts::wait_for;

inline void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A private scratch directory, removed with its files at the end, and the
// capture tests' files in it.
struct Scratch {
    ts::ScratchDir scratch{"vexcap"};
    const std::string dir = scratch.path();
    Scratch() { EXPECT_FALSE(dir.empty()) << "no scratch folder"; }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string p = path(name);
        ts::spit(p, std::string(bytes.begin(), bytes.end()));
        return p;
    }
    // Replaces a small text file in one step (write, then rename).
    void put(const std::string& name, const std::string& text) const {
        const std::string tmp = path(name + ".new");
        {
            std::ofstream f(tmp);
            f << text;
        }
        EXPECT_EQ(rename(tmp.c_str(), path(name).c_str()), 0);
    }
    // The numbers in a file of one number a line (the test device's logs:
    // times of opens and overruns on the monotonic clock).
    std::vector<double> times(const std::string& name) const {
        std::ifstream f(path(name));
        std::vector<double> v;
        double t;
        while (f >> t) v.push_back(t);
        return v;
    }
    long count(const std::string& name) const { return (long)times(name).size(); }
};

// Sends the standard error stream to a file while it lives, and reads the
// lines the capture thread printed there ("capture: ..."); libasound's own
// diagnostics are left out.
struct Stderr {
    std::string file;
    int saved;
    explicit Stderr(const Scratch& s) : file(s.path("stderr.txt")) {
        fflush(stderr);
        saved = dup(2);
        FILE* f = fopen(file.c_str(), "w");
        EXPECT_NE(f, nullptr);
        dup2(fileno(f), 2);
        fclose(f);
    }
    ~Stderr() {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
    std::vector<std::string> lines() const {
        std::ifstream f(file);
        std::vector<std::string> out;
        std::string l;
        while (std::getline(f, l))
            if (l.rfind("capture: ", 0) == 0) out.push_back(l);
        return out;
    }
    // Waits until at least n capture lines have been printed.
    bool wait_lines(size_t n, double seconds) const {
        return wait_for([&] { return lines().size() >= n; }, seconds);
    }
};

// An engine whose capture thread is stopped at the end of the test; with
// the device on the test's clock, the clock is loosened first, so that the
// thread is not left waiting for time that never comes.
struct Engine {
    Eng* g;
    DevClock* clk = nullptr;
    Engine(int sr, int block, DevClock* clock = nullptr) : g(eng_create(sr, block)), clk(clock) {
        EXPECT_NE(g, nullptr);
    }
    ~Engine() {
        if (clk && clk->ok()) clk->loosen();
        cap_stop(g);
        eng_release(g);
    }
    uint32_t ring_frames() const { return g->in->spsc.head.load(); }
    uint32_t tap_samples() const { return g->tap->spsc.head.load(); }
};

// The capture thread's waits between attempts to open, stepped by the test
// (stepped_waits.h); a wait also ends when the thread is given a new list.
// ms() is what they asked for, in milliseconds.
struct SteppedCaptureWaits : SteppedWaits<SteppedCaptureWaits> {
    SteppedCaptureWaits() { cap_retry_wait.store(wait); }
    ~SteppedCaptureWaits() { cap_retry_wait.store(saved); }
    long ms() const { return asked_for(); }

private:
    static void wait(Eng* g, int gen, int ms) {
        hold(ms, [g, gen] { return g->be->cap_run.load() && g->be->cap_gen.load() == gen; });
    }
    CapRetryWait saved = cap_retry_wait.load();
};

// What libasound reports for a device opened the way the capture thread
// opens it: "period P, buffer B" as the opened line prints them.
inline std::string period_buffer(const std::string& name, int code, int ch, int rate) {
    snd_pcm_t* h = nullptr;
    if (snd_pcm_open(&h, name.c_str(), SND_PCM_STREAM_CAPTURE, 0) < 0) return "open failed";
    if (snd_pcm_set_params(h, (snd_pcm_format_t)code, SND_PCM_ACCESS_RW_INTERLEAVED, ch, rate, 1,
                           6000) < 0) {
        snd_pcm_close(h);
        return "set_params failed";
    }
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_get_params(h, &buffer, &period);
    snd_pcm_close(h);
    const unsigned long per = period >= 1 && period <= 4096 ? period : 128;
    return "period " + std::to_string(per) + ", buffer " + std::to_string(buffer);
}

// Little-endian bytes of integer samples in one of the four formats.
inline void put_sample(std::vector<uint8_t>& b, int code, int64_t v) {
    const int nb = code == 2 ? 2 : (code == 32 ? 3 : 4);
    for (int i = 0; i < nb; i++) b.push_back((uint8_t)((uint64_t)v >> (8 * i)));
}

}  // namespace captest
