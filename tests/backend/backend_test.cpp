// The output writer and the device routines against the real libasound:
// `file` devices for the exact stream, the test plugin for a paced device
// that stalls, vanishes, answers busy or fails.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../alsa/devclock.h"
#include "backend_linux/alsa.h"
#include "backend_linux/writer.h"
#include "eng_parts.h"
#include "test_support.h"
#include "writer_waits.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every wait is for something that happens on a correct engine however
// slow the machine; its seconds only keep a broken build from hanging.
using ts::wait_for;

float status(Eng* g, int i) {
    float o[ST_COUNT];
    eng_status(g, o, ST_COUNT);
    return o[i];
}

// An engine and a scratch directory; stops the writer at the end.
struct Backend : ::testing::Test {
    Eng* g = nullptr;
    ts::ScratchDir scratch{"vexdsp-backend"};
    const std::string dir = scratch.path();

    void SetUp() override {
        ASSERT_NE(std::getenv("ALSA_CONFIG_PATH"), nullptr);
        ASSERT_EQ(alsa_load(), 1);
        ASSERT_FALSE(dir.empty()) << "no scratch folder";
    }
    void TearDown() override {
        // A writer waiting for the test's clock must be able to end.
        if (clk) clk->loosen();
        if (g) {
            writer_stop(g);
            eng_release(g);
        }
    }
    Eng* make(int sr, int block) {
        g = eng_create(sr, block);
        return g;
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    // The paced output device on a clock of the test's own.
    std::unique_ptr<DevClock> clk;
    std::string clocked(const std::string& args = "") {
        clk.reset(new DevClock(path("clock")));
        EXPECT_TRUE(clk->ok());
        return "paced:CLOCK=" + clk->path + args;
    }
    std::string file_dev(const char* name) const { return "testplay:OUT=" + path(name); }
    int blocks() const { return g->core.blocks.load(); }
};

// Opens `devs` for the engine from the test thread, as the writer would.
int open_list(Eng* g, const std::string& devs, int frames) {
    std::memset(g->be->devs, 0, sizeof g->be->devs);
    std::strncpy(g->be->devs, devs.c_str(), sizeof g->be->devs - 1);
    g->be->want_frames.store(frames);
    return a_open(g);
}

TEST_F(Backend, ConversionClampsTruncatesAndSilencesNaN) {
    const int n = 8;
    make(48000, n);
    ASSERT_EQ(open_list(g, file_dev("conv.raw"), 1024), 1);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float x;
        int16_t want;
    } cases[] = {{1.5f, 32767}, {-1.5f, -32767}, {nan, 0},     {inf, 32767},
                 {-inf, -32767}, {0.5f, 16383},  {-0.25f, -8191}, {1e-6f, 0}};
    for (int i = 0; i < n; i++) {
        g->core.L[i] = cases[i].x;
        g->core.R[i] = -cases[i].x;
    }
    out_block(g, 1);
    out_block(g, 0);  // idle: +1/-1 on both channels
    a_close(g);
    auto s = ts::slurp16(path("conv.raw"));
    ASSERT_EQ(s.size(), 4u * n);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(s[2 * i], cases[i].want) << i;
        EXPECT_EQ(s[2 * i + 1], cases[i].x == cases[i].x ? (int16_t)-cases[i].want : 0) << i;
        const int16_t idle = (i & 1) ? -1 : 1;
        EXPECT_EQ(s[2 * n + 2 * i], idle);
        EXPECT_EQ(s[2 * n + 2 * i + 1], idle);
    }
}

TEST_F(Backend, FadeInRisesFromZeroOverFourBlocksAndSkipsIdleBlocks) {
    const int n = 16;
    make(48000, n);
    ASSERT_EQ(open_list(g, file_dev("fade.raw"), 1024), 1);
    for (int i = 0; i < n; i++) g->core.L[i] = g->core.R[i] = 1.0f;
    g->tap->fade_in.store(4 * n);
    out_block(g, 1);
    out_block(g, 0);  // does not advance the fade
    for (int b = 1; b < 5; b++) out_block(g, 1);
    a_close(g);
    auto s = ts::slurp16(path("fade.raw"));
    ASSERT_EQ(s.size(), 6u * 2 * n);
    std::vector<int16_t> left;
    for (int b = 0; b < 6; b++) {
        if (b == 1) continue;
        for (int i = 0; i < n; i++) left.push_back(s[(b * n + i) * 2]);
    }
    EXPECT_EQ(left[0], 0);
    for (int k = 0; k < 4 * n; k++) {
        const float f = 1.0f - (float)(4 * n - k) / (4.0f * n);
        EXPECT_EQ(left[k], (int16_t)(f * 32767.0f)) << k;
        EXPECT_NEAR(left[k], 32767.0 * k / (4 * n), 1.0) << k;
    }
    for (int k = 4 * n; k < 5 * n; k++) EXPECT_EQ(left[k], 32767);
}

TEST_F(Backend, PlaysRenderedBlocksThenTheIdlePatternToAFileDevice) {
    make(8000, 64);
    ASSERT_EQ(eng_start(g, file_dev("play.raw").c_str(), 1024), 1);
    ASSERT_TRUE(wait_for([&] { return status(g, 4) == 1.0f && blocks() > 400; }, 10));
    writer_stop(g);
    auto s = ts::slurp16(path("play.raw"));
    ASSERT_GE(s.size(), 2u * 64 * 300);
    // A silent engine: every block is all zeros (rendered) or the idle
    // pattern, and the stream ends with idle blocks.
    size_t idle_blocks = 0;
    for (size_t b = 0; b + 1 < s.size() / 128; b++) {
        bool zero = true, pattern = true;
        for (int i = 0; i < 64; i++) {
            const int16_t l = s[b * 128 + 2 * i], r = s[b * 128 + 2 * i + 1];
            zero = zero && l == 0 && r == 0;
            const int16_t want = (i & 1) ? -1 : 1;
            pattern = pattern && l == want && r == want;
        }
        ASSERT_TRUE(zero || pattern) << "block " << b;
        if (pattern) idle_blocks++;
    }
    EXPECT_GT(idle_blocks, 0u);
    const size_t last = s.size() / 128 - 1;
    EXPECT_EQ(s[last * 128], 1);
    EXPECT_EQ(s[last * 128 + 2], -1);
}

TEST_F(Backend, DeviceListFallsThroughToTheFirstThatOpens) {
    make(48000, 256);
    // No name at all: nothing tried, the error untouched.
    EXPECT_EQ(open_list(g, "\n\n", 1024), 0);
    EXPECT_STREQ(eng_error(g), "");
    EXPECT_EQ(open_list(g, "nosuch", 1024), 0);
    EXPECT_STREQ(eng_error(g), "nosuch: No such file or directory");
    EXPECT_EQ(open_list(g, "broken\nnosuch", 1024), 0);
    EXPECT_STREQ(eng_error(g), "nosuch: No such file or directory");
    EXPECT_EQ(open_list(g, "broken", 1024), 0);
    EXPECT_STREQ(eng_error(g), "broken: Input/output error");
    a_close(g);

    // Through the writer: the failing first name, an empty line, then a
    // device whose name is longer than 63 characters.
    std::string longname = file_dev("a-file-name-long-enough-to-be-cut-in-the-device-text.raw");
    ASSERT_GT(longname.size(), 63u);
    std::string list = "nosuch\n\n" + longname;
    ASSERT_EQ(eng_start(g, list.c_str(), 1024), 1);
    ASSERT_TRUE(wait_for([&] { return blocks() > 3; }, 5));
    EXPECT_STREQ(eng_error(g), "");
    EXPECT_EQ(std::string(eng_device(g)), longname.substr(0, 63));
    // 1024 frames at 48 kHz: 21 333 us, which the file device turns into a
    // buffer of 1024 and a period of 255.
    EXPECT_EQ(status(g, 6), 1024.0f);
    EXPECT_EQ(eng_period(g), 255);
    EXPECT_EQ(status(g, 8), 1.0f);
    // A second start changes nothing and the writer carries on.
    EXPECT_EQ(eng_start(g, "null", 64), 0);
    const int b0 = blocks();
    ASSERT_TRUE(wait_for([&] { return blocks() > b0 + 10; }, 5));
    EXPECT_EQ(std::string(eng_device(g)), longname.substr(0, 63));
}

TEST(BackendLatency, ConvertsFramesAndClampsIntoTheUnsignedRange) {
    const struct {
        int frames, sr;
        unsigned want;
    } cases[] = {{1024, 48000, 21333u}, {256, 44100, 5804u}, {0, 48000, 0u},
                 {-256, 48000, 0u},     {256, 0, 0u},         {2147483647, 160, 4294967295u},
                 {2147483647, 48000, 4294967295u}};
    for (const auto& c : cases) EXPECT_EQ(latency_us(c.frames, c.sr), c.want) << c.frames << " " << c.sr;
}

TEST_F(Backend, BufferChangeReopensBeforeTheNextBlock) {
    make(48000, 256);
    ASSERT_EQ(eng_start(g, "paced", 1024), 1);
    ASSERT_TRUE(wait_for([&] { return blocks() > 2; }, 5));
    snd_pcm_t* h = g->be->pcmh.load();
    const int p0 = eng_period(g);
    EXPECT_EQ(status(g, 6), 1024.0f);
    eng_set_buffer(g, 1024);
    int b0 = blocks();
    ASSERT_TRUE(wait_for([&] { return blocks() > b0 + 4; }, 5));
    EXPECT_EQ(g->be->pcmh.load(), h) << "same size: the device stays open";
    EXPECT_EQ(eng_period(g), p0);

    eng_set_buffer(g, 4096);
    ASSERT_TRUE(wait_for([&] { return status(g, 6) == 4096.0f; }, 5));
    EXPECT_EQ(g->be->opened_frames.load(), 4096);
    EXPECT_EQ(eng_period(g), 1024);
    b0 = blocks();
    ASSERT_TRUE(wait_for([&] { return blocks() > b0 + 4; }, 5));
    // Absurd sizes never break the latency arithmetic; the writer keeps
    // trying the list.
    eng_set_buffer(g, -5);
    ASSERT_TRUE(wait_for([&] { return g->be->opened_frames.load() == -5 || g->be->open_fails.load() > 0; }, 5));
}

TEST_F(Backend, PauseReleasesTheDeviceAndResumes) {
    make(48000, 256);
    // Never started: no answer after waiting about a second.
    auto t0 = Clock::now();
    EXPECT_EQ(eng_pause(g, 1), 0);
    EXPECT_GT(since(t0), 0.9);
    EXPECT_EQ(eng_pause(g, 0), 1);

    ASSERT_EQ(eng_start(g, "paced", 1024), 1);
    ASSERT_TRUE(wait_for([&] { return blocks() > 4; }, 20));
    // Answers once the device is released (within a block and 10 ms on an
    // idle machine; a busy one may take longer, which is not this test's).
    EXPECT_EQ(eng_pause(g, 1), 1);
    EXPECT_EQ(status(g, 8), 0.0f);
    EXPECT_EQ(g->be->pcmh.load(), nullptr);
    const int b0 = blocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(blocks(), b0) << "nothing rendered while paused";
    EXPECT_EQ(eng_pause(g, 0), 1);
    ASSERT_TRUE(wait_for([&] { return blocks() > b0 + 4; }, 20));
    EXPECT_EQ(status(g, 8), 1.0f);
}

// The device's clock runs past everything queued (as when the writer is
// held off): one underrun, counted, and the stream carries on in the same
// handle. The device runs on the test's clock, so the underrun is exactly
// the one the test makes.
TEST_F(Backend, UnderrunRecoversWithoutReopening) {
    make(48000, 256);
    ASSERT_EQ(eng_start(g, clocked().c_str(), 1024), 1);
    // Four blocks fill the buffer; the writer waits in the fifth write.
    ASSERT_TRUE(wait_for([&] { return clk->moved() == 1024 && blocks() == 5; }, 20));
    snd_pcm_t* h = g->be->pcmh.load();
    // Only lock-free reads while the writer waits in a write: a host call
    // that waited for the write is another test's fault, not a hang here.
    EXPECT_EQ(g->core.underruns.load(), 0);
    // A block's time at a time: one block written for each.
    for (uint64_t k = 1; k <= 8; k++) {
        clk->advance(256);
        ASSERT_TRUE(wait_for([&] { return clk->moved() == 1024 + 256 * k; }, 20)) << k;
    }
    EXPECT_EQ(g->core.underruns.load(), 0);
    // Past everything queued.
    clk->advance(1024 + 256);
    ASSERT_TRUE(wait_for([&] { return g->core.underruns.load() == 1; }, 20));
    const uint64_t m0 = clk->moved();
    for (uint64_t k = 1; k <= 8; k++) {
        clk->advance(256);
        ASSERT_TRUE(wait_for([&] { return clk->moved() >= m0 + 256 * k; }, 20)) << k;
    }
    EXPECT_EQ(g->be->pcmh.load(), h);
    EXPECT_EQ(g->core.underruns.load(), 1);
    EXPECT_EQ(clk->xruns(), 1u);
    EXPECT_EQ(clk->opens(), 1u);
    EXPECT_STREQ(eng_error(g), "");
    clk->loosen();
    EXPECT_EQ(status(g, 5), 1.0f);
}

TEST_F(Backend, FailedWriteClosesTheDeviceWithItsText) {
    make(48000, 64);
    const std::string gate = path("gone");
    ASSERT_EQ(open_list(g, "paced:GATE=" + gate, 1024), 1);
    out_block(g, 0);
    std::ofstream(gate).put('x');
    out_block(g, 0);
    EXPECT_EQ(g->be->pcmh.load(), nullptr);
    EXPECT_EQ(g->core.underruns.load(), 1);
    EXPECT_STREQ(eng_error(g), "write failed: No such device");
}

TEST_F(Backend, VanishedDeviceIsRetriedUntilItReturns) {
    SteppedWriterWaits waits;
    make(48000, 256);
    const std::string gate = path("gone");
    const std::string name = "paced:GATE=" + gate;
    ASSERT_EQ(eng_start(g, name.c_str(), 1024), 1);
    ASSERT_TRUE(wait_for([&] { return blocks() > 2; }, 20));

    // A host thread reads the texts the whole time the writer rewrites them.
    std::atomic<bool> stop{false};
    std::atomic<long> odd{0}, reads{0};
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread t;
        ~Joiner() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } reader{stop, std::thread([&] {
        while (!stop.load()) {
            std::string e = eng_error(g), d = eng_device(g);
            if (!(e.empty() || e == "write failed: No such device" ||
                  e == name + ": No such device") ||
                d != name)
                odd++;
            reads++;
        }
    })};
    // A busy machine may start the reader late: it reads before the device
    // goes, in each wait, and again after the device is back.
    ASSERT_TRUE(wait_for([&] { return reads.load() > 0; }, 20));

    // Gone: one failed attempt, then a wait of 500 ms before each next one.
    std::ofstream(gate).put('x');
    for (int k = 1; k <= 3; k++) {
        ASSERT_TRUE(waits.reached(k)) << "wait " << k << " never began; waits " << waits.count()
                                      << ", failed attempts " << g->be->open_fails.load();
        EXPECT_EQ(waits.count(), k);
        EXPECT_EQ(g->be->open_fails.load(), k) << "one attempt before each wait";
        EXPECT_EQ(std::string(eng_error(g)), name + ": No such device");
        EXPECT_EQ(status(g, 8), 0.0f);
        const long r = reads.load();
        EXPECT_TRUE(wait_for([&] { return reads.load() > r; }, 20)) << "the reader reads meanwhile";
        waits.let_go(k);
    }
    EXPECT_GE(g->core.underruns.load(), 1);
    // Back: the attempt after the next wait opens it, and nothing waits again.
    ASSERT_TRUE(waits.reached(4));
    std::remove(gate.c_str());
    const int b0 = blocks();
    waits.let_go(4);
    ASSERT_TRUE(wait_for([&] { return blocks() > b0 + 4; }, 20));
    EXPECT_EQ(g->be->open_fails.load(), 0);
    EXPECT_EQ(waits.count(), 4);
    EXPECT_EQ(waits.us(), 4 * 500000L) << "500 ms each";
    EXPECT_STREQ(eng_error(g), "");
    EXPECT_EQ(status(g, 8), 1.0f);
    const long r0 = reads.load();
    EXPECT_TRUE(wait_for([&] { return reads.load() > r0; }, 20));
    stop = true;
    reader.t.join();
    EXPECT_EQ(odd.load(), 0);
}

// Attempts and the waits between them, counted (the waits are not spent):
// busy five times then open, busy for ever, failing otherwise.
std::atomic<int> retry_waits{0};
std::atomic<long> retry_waited_us{0};
std::string retry_counter;  // the busy device's counter file
void count_wait(unsigned us) {
    retry_waited_us += us;
    // A retry that never stops: after far more waits than allowed the
    // device opens, and the result shows it.
    if (++retry_waits == 1000) std::ofstream(retry_counter) << 0 << "\n";
}

TEST_F(Backend, OpenRetryWaitsOutABusyDevice) {
    retry_counter = path("count");
    auto busy = [&](int k) {
        std::ofstream(retry_counter) << k << "\n";
        return "busy:COUNT=" + retry_counter;
    };
    auto left = [&] {
        long k = 0;
        std::ifstream(retry_counter) >> k;
        return k;
    };
    struct Restore {
        ~Restore() { open_retry_sleep.store(saved); }
        void (*saved)(unsigned) = open_retry_sleep.load();
    } restore;
    open_retry_sleep.store(count_wait);
    const struct {
        int busy;  // busy answers (-1: for ever; 0: the broken device)
        int capture;
        int result, waits;
    } cases[] = {{5, 0, 0, 5}, {0, 1, -5, 0}, {-1, 1, -16, 29}, {1, 1, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("busy " + std::to_string(c.busy));
        retry_waits = 0;
        retry_waited_us = 0;
        snd_pcm_t* p = nullptr;
        const std::string dev = c.busy ? busy(c.busy) : std::string("broken");
        EXPECT_EQ(open_retry(&p, dev.c_str(), c.capture), c.result);
        EXPECT_EQ(retry_waits.load(), c.waits);
        EXPECT_EQ(retry_waited_us.load(), 100000L * c.waits) << "100 ms each";
        if (c.busy > 0) {
            EXPECT_EQ(left(), 0) << "every busy answer taken";
        }
        if (c.result == 0) {
            ASSERT_NE(p, nullptr);
            A.close(p);
        }
    }
}

TEST_F(Backend, RefusedRealTimePriorityStillPlays) {
    // Here: whatever this process may do.
    make(48000, 256);
    ASSERT_EQ(eng_start(g, "paced", 1024), 1);
    ASSERT_TRUE(wait_for([&] { return blocks() > 2; }, 5));
    sched_param sp{};
    sp.sched_priority = 50;
    std::thread probe([&] {
        const int may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
        EXPECT_EQ(status(g, 7), (float)may);
    });
    probe.join();
    writer_stop(g);

    // In a child without the capability and with RLIMIT_RTPRIO 0 the
    // request is refused; the writer plays at normal priority.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        syscall(SYS_capget, &hdr, data);
        data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
        data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
        if (syscall(SYS_capset, &hdr, data) != 0) _exit(2);
        rlimit rl{0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &rl) != 0) _exit(3);
        Eng* c = eng_create(48000, 256);
        if (eng_start(c, "paced", 1024) != 1) _exit(4);
        if (!wait_for([&] { return c->core.blocks.load() > 4; }, 5)) _exit(5);
        float o[ST_COUNT];
        eng_status(c, o, ST_COUNT);
        _exit(o[ST_RT] == 0.0f ? 0 : 6);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(Backend, FadeCloseWritesFourFadingBlocksThenCloses) {
    const int n = 32;
    make(8000, n);
    fade_close(g);  // nothing open: nothing happens
    EXPECT_EQ(g->be->pcmh.load(), nullptr);

    // Keep the engine awake and audible: monitor a steady input.
    std::vector<float> in(2 * 4096, 0.5f);
    eng_in_push(g, in.data(), 4096);
    ASSERT_EQ(open_list(g, file_dev("fade.raw"), 1024), 1);
    fade_close(g);
    EXPECT_EQ(g->be->pcmh.load(), nullptr);
    EXPECT_EQ(g->core.blocks.load(), 0) << "fade blocks are not counted";
    auto s = ts::slurp16(path("fade.raw"));
    ASSERT_EQ(s.size(), 4u * 2 * n);
    int loud = 0;
    for (int k = 0; k < n; k++) loud = std::max(loud, std::abs((int)s[2 * k]));
    EXPECT_GT(loud, 1000) << "an audible engine fades from near full gain";
    // Each frame is at most the gain of its place on the way down, and the
    // last frame is exactly silent.
    for (int k = 0; k < 4 * n; k++) {
        const double f = 1.0 - (double)(k + 1) / (4 * n);
        EXPECT_LE(std::abs(s[2 * k]), f * 32767 + 1) << k;
    }
    EXPECT_EQ(s[2 * (4 * n - 1)], 0);
    EXPECT_EQ(s[2 * (4 * n - 1) + 1], 0);
}

// The writer waits in the device write with the engine lock free: a host
// call that takes the lock returns while the write cannot complete (the
// device runs on the test's clock, which stands still).
TEST_F(Backend, HostCallsDoNotWaitForTheDeviceWrite) {
    make(48000, 1024);
    ASSERT_EQ(eng_start(g, clocked().c_str(), 4096), 1);
    // Four blocks fill the buffer; the writer waits in the fifth write.
    ASSERT_TRUE(wait_for([&] { return clk->moved() == 4096 && blocks() == 5; }, 20));
    std::atomic<bool> done{false};
    std::thread host([&] {
        status(g, 0);  // takes the engine lock
        done = true;
    });
    const bool answered = wait_for([&] { return done.load(); }, 20);
    const int b = blocks();
    clk->loosen();  // lets a wrongly held lock go, so that the test ends
    host.join();
    EXPECT_TRUE(answered) << "a host call waited for the device write";
    EXPECT_EQ(b, 5) << "the writer was still waiting in its write";
}

}  // namespace
