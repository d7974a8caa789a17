// The writer's microphone path against the real libasound. The test
// configuration defines "hw:0,0" and "plughw:0,0" as paced test devices
// steered by files in the test's directory (VXDIR) and by the channel count
// each accepts (VXHW_CH, VXPLUG_CH); "duplexout" is an output that will not
// open while a microphone is open. The progress lines are read back from
// the standard error stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../alsa/devclock.h"
#include "backend_linux/alsa.h"
#include "backend_linux/mic.h"
#include "backend_linux/writer.h"
#include "eng_parts.h"
#include "test_support.h"
#include "writer_waits.h"

// A namespace of its own: the test program is compiled in batches of files.
namespace mic_test {

namespace {

using ts::wait_for;

struct MicPath : ts::ScratchTest {
    Eng* g = nullptr;
    int saved_err = -1;

    MicPath() : ts::ScratchTest("vexdsp-mic") {}
    void SetUp() override {
        ts::ScratchTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(alsa_load(), 1);
        // Set before any writer runs: libasound reads them at each open.
        setenv("VXDIR", dir.c_str(), 1);
        setenv("VXCLOCK", "", 1);
        channels(0, 0);
        std::fflush(stderr);
        saved_err = dup(2);
        int fd = open((dir + "/stderr.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    void TearDown() override {
        stop();
        std::fflush(stderr);
        dup2(saved_err, 2);
        close(saved_err);
        // A failure shows what the writer printed.
        if (HasFailure()) {
            std::ifstream f(file("stderr.txt"));
            for (std::string s; std::getline(f, s);) std::fprintf(stderr, "  writer: %s\n", s.c_str());
        }
    }
    void channels(int hw, int plug) {
        setenv("VXHW_CH", std::to_string(hw).c_str(), 1);
        setenv("VXPLUG_CH", std::to_string(plug).c_str(), 1);
    }
    void stop() {
        if (!g) return;
        // A writer waiting for the test's clock must be able to end.
        if (clk) clk->loosen();
        writer_stop(g);
        eng_release(g);
        g = nullptr;
    }
    std::string file(const char* name) const { return p(name); }
    // The microphones on a clock of the test's own, from their next open.
    std::unique_ptr<DevClock> clk;
    void clocked() {
        clk.reset(new DevClock(file("clock")));
        ASSERT_TRUE(clk->ok());
        setenv("VXCLOCK", clk->path.c_str(), 1);
    }
    // Lets the clocked microphone deliver one block at a time, each read
    // and rendered before the next, until ok holds; false if the writer
    // stops taking blocks (the bound keeps a broken build from hanging).
    bool step_until(const std::function<bool()>& ok) {
        while (!ok()) {
            const int b = g->core.blocks.load();
            clk->advance((uint64_t)g->core.block);
            if (!wait_for([&] { return g->core.blocks.load() > b; }, 20)) return false;
        }
        return true;
    }
    void touch(const char* name) const { ts::spit(file(name), "x"); }
    // The microphone's input: frames of (left, right) repeated.
    void mic_input(int ch, short l, short r, int frames) const {
        std::vector<int16_t> d;
        for (int i = 0; i < frames; i++) {
            d.push_back(l);
            if (ch == 2) d.push_back(r);
        }
        ts::spit16(file("mic.raw"), d);
    }
    // The microphone and full-duplex lines printed so far.
    std::vector<std::string> lines() const {
        std::fflush(stderr);
        std::ifstream f(file("stderr.txt"));
        std::vector<std::string> out;
        for (std::string s; std::getline(f, s);)
            if (s.rfind("mic: ", 0) == 0 || s.rfind("full-duplex: ", 0) == 0) out.push_back(s);
        return out;
    }
    int count(const std::string& prefix) const {
        int c = 0;
        for (const auto& s : lines()) c += s.rfind(prefix, 0) == 0;
        return c;
    }
    bool wait_line(const std::string& prefix, double seconds = 20) const {
        return wait_for([&] { return count(prefix) > 0; }, seconds);
    }
    void start(const std::string& out, int frames, int block = 256) {
        g = eng_create(48000, block);
        ASSERT_EQ(eng_start(g, out.c_str(), frames), 1);
        ASSERT_TRUE(wait_for([&] { return g->core.blocks.load() > 2; }, 20));
    }
    double tape(int i) const {
        double o[TST_COUNT];
        eng_tape_status(g, o, TST_COUNT);
        return o[i];
    }
};

std::string opened(Eng* g, const char* used) {
    return std::string("mic: opened ") + used + ", period " + std::to_string(g->tap->mic_period.load()) +
           ", buffer " + std::to_string(g->tap->mic_buffer.load());
}

TEST_F(MicPath, FullDuplexOnTheFirstCandidateAndReleaseKeepsTheOutput) {
    start("paced", 1024);
    eng_mic(g, 1);
    ASSERT_TRUE(wait_line("full-duplex: yes"));
    ASSERT_TRUE(wait_for([&] { return g->tap->mic_on.load() == 1; }, 20));
    EXPECT_EQ(g->tap->duplex.load(), 1);
    EXPECT_EQ(g->tap->mic_ch.load(), 1);
    EXPECT_GT(g->tap->mic_period.load(), 0);
    EXPECT_EQ(tape(TST_MIC), 2.0);
    auto l = lines();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], opened(g, "hw:0,0, 1 ch, 20 ms"));
    char want[200];
    snprintf(want, sizeof want,
             "full-duplex: yes, output paced period %d buffer %d, mic period %d buffer %d",
             g->be->period_frames.load(), g->be->buffer_frames.load(), g->tap->mic_period.load(),
             g->tap->mic_buffer.load());
    EXPECT_EQ(l[1], want);
    char e[160];
    g->be->cap_err.get(e, sizeof e);
    EXPECT_STREQ(e, "");
    const int b0 = g->core.blocks.load();
    ASSERT_TRUE(wait_for([&] { return g->core.blocks.load() > b0 + 10; }, 20)) << "the microphone paces";

    eng_mic(g, 0);
    ASSERT_TRUE(wait_line("mic: closed (output stays on)"));
    ASSERT_TRUE(wait_for([&] { return g->tap->mic_on.load() == 0; }, 20));
    EXPECT_EQ(g->tap->duplex.load(), 0);
    EXPECT_EQ(count("mic: done"), 0);
    const int b1 = g->core.blocks.load();
    ASSERT_TRUE(wait_for([&] { return g->core.blocks.load() > b1 + 10; }, 20));
    float o[ST_COUNT];
    eng_status(g, o, ST_COUNT);
    EXPECT_EQ(o[ST_OPEN], 1.0f) << "the output stays open";
}

TEST_F(MicPath, CandidateOrderMonoFirstOnBothDevices) {
    const struct {
        int hw_ch, plug_ch;
        const char* used;
    } cases[] = {
        {1, 1, "hw:0,0, 1 ch, 20 ms"},
        {2, 0, "plughw:0,0, 1 ch, 20 ms"},  // hw:0,0 refuses mono
        {2, 2, "hw:0,0, 2 ch, 20 ms"},      // stereo only after both refused mono
    };
    for (const auto& c : cases) {
        channels(c.hw_ch, c.plug_ch);
        Eng* e = eng_create(48000, 256);
        char used[MIC_USED] = "";
        snd_pcm_t* h = mic_open(e, used, MIC_USED);
        ASSERT_NE(h, nullptr) << c.used;
        EXPECT_STREQ(used, c.used);
        EXPECT_EQ(e->tap->mic_ch.load(), c.hw_ch == 2 && c.plug_ch == 2 ? 2 : 1);
        Mic m{};
        m.h = h;
        mic_close(e, &m);
        eng_release(e);
    }
    // Nothing opens: the last candidate's failure is kept.
    touch("hw.gone");
    touch("plughw.gone");
    Eng* e = eng_create(48000, 256);
    char used[MIC_USED] = "";
    EXPECT_EQ(mic_open(e, used, MIC_USED), nullptr);
    char err[160];
    e->be->cap_err.get(err, sizeof err);
    EXPECT_STREQ(err, "mic plughw:0,0: No such device");
    eng_release(e);
}

TEST_F(MicPath, BlocksTooLargeForTheScratchBufferAreRefused) {
    Eng* e = eng_create(48000, 256);
    // Pretend larger blocks: only the size checks read it here.
    e->core.block = 5000;  // fits mono (8192) but not stereo (4096)
    channels(2, 2);
    char used[MIC_USED] = "";
    EXPECT_EQ(mic_open(e, used, MIC_USED), nullptr);
    char err[160];
    e->be->cap_err.get(err, sizeof err);
    EXPECT_STREQ(err, "mic plughw:0,0 2ch 80ms: a block of 5000 frames is too large");
    channels(0, 0);
    snd_pcm_t* h = mic_open(e, used, MIC_USED);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(used, "hw:0,0, 1 ch, 20 ms");
    Mic m{};
    m.h = h;
    mic_close(e, &m);
    e->core.block = 9000;
    EXPECT_EQ(mic_open(e, used, MIC_USED), nullptr);
    e->core.block = 256;
    eng_release(e);
}

TEST_F(MicPath, StereoMicrophoneGivesItsLeftChannelToBothInputs) {
    channels(2, 2);
    mic_input(2, 8192, -16384, 48000 * 5);
    start("paced", 1024);
    eng_mic(g, 1);
    ASSERT_TRUE(wait_for([&] { return g->tap->mic_on.load() == 1; }, 20));
    const int b0 = g->core.blocks.load();
    ASSERT_TRUE(wait_for([&] { return g->core.blocks.load() > b0 + 3; }, 20));
    ELockHold h(&g->core.lock);
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(g->in->inL[i], 0.25f) << i;
        ASSERT_EQ(g->in->inR[i], 0.25f) << i;
    }
}

TEST_F(MicPath, FullDuplexPrefillsSilentBlocks) {
    // An idle engine writes +1/-1 blocks, never zeros, so the zero frames
    // at the start of the reopened output are exactly the silent pre-fill:
    // floor(buffer / block) - 1 blocks, none below two blocks of buffer.
    const struct {
        int frames;
        long zeros;
    } cases[] = {{1024, 3 * 256}, {2048, 7 * 256}, {256, 0}, {400, 0}};
    for (const auto& c : cases) {
        const std::string out = file("out.raw");
        g = eng_create(48000, 256);
        float tp[TP_COUNT];
        for (int i = 0; i < TP_COUNT; i++) tp[i] = 0;
        tp[TP_INGAIN] = tp[TP_OUTVOL] = 1;
        tp[TP_BPM] = 120;
        tp[TP_BEATS] = 4;
        tp[TP_WIND] = 30;
        eng_tape_params(g, tp);  // nothing monitored: the engine goes idle
        ASSERT_EQ(eng_start(g, ("testplay:OUT=" + out).c_str(), c.frames), 1);
        ASSERT_TRUE(wait_for(
            [&] {
                float o[ST_COUNT];
                eng_status(g, o, ST_COUNT);
                return o[ST_IDLE] == 1.0f;
            },
            10));
        eng_mic(g, 1);
        ASSERT_TRUE(wait_for([&] { return g->tap->mic_on.load() == 1 && g->core.blocks.load() > 0; }, 20));
        const int b0 = g->core.blocks.load();
        ASSERT_TRUE(wait_for([&] { return g->core.blocks.load() > b0 + 12; }, 20));
        stop();
        const std::vector<int16_t> v = ts::slurp16(out);
        long z = 0;
        while (2 * z + 1 < (long)v.size() && v[2 * z] == 0 && v[2 * z + 1] == 0) z++;
        EXPECT_EQ(z, c.zeros) << c.frames;
        ASSERT_GT((long)v.size(), 2 * (z + 256));
        EXPECT_EQ(v[2 * z], 1) << "then the idle pattern";
        EXPECT_EQ(v[2 * z + 2], -1);
    }
}

TEST_F(MicPath, OutputThatWontOpenBesideTheMicFallsBackToHalfDuplex) {
    start("duplexout", 1024);
    eng_mic(g, 1);
    ASSERT_TRUE(wait_line("mic: done, speaker back on"));
    auto l = lines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0].rfind("mic: opened hw:0,0, 1 ch, 20 ms, period ", 0), 0u);
    EXPECT_EQ(l[1],
              "full-duplex: no (output won't open with the mic: duplexout: No such device), the "
              "speaker goes quiet while it records");
    EXPECT_EQ(l[2], l[0]);
    EXPECT_EQ(l[3], "mic: recording, speaker closed");
    EXPECT_EQ(l[4], "mic: done, speaker back on");
    EXPECT_EQ(g->tap->duplex_fail.load(), 1);
    // Not recording: the microphone is not wanted in half duplex, and the
    // speaker plays again.
    const int b0 = g->core.blocks.load();
    ASSERT_TRUE(wait_for([&] { return g->core.blocks.load() > b0 + 10; }, 20));
    EXPECT_EQ(tape(TST_MIC), 0.25);
    EXPECT_EQ(g->tap->mic_on.load(), 0);
}

TEST_F(MicPath, MicThatWontOpenIsRetriedWhileWantedAndReportedOnce) {
    SteppedWriterWaits waits;
    touch("hw.gone");
    touch("plughw.gone");
    start("paced", 1024);
    // Record mode with an armed track keeps the microphone wanted after
    // full duplex has failed.
    float tp[TP_COUNT];
    for (int i = 0; i < TP_COUNT; i++) tp[i] = 0;
    tp[TP_MON] = tp[TP_INGAIN] = tp[TP_OUTVOL] = 1;
    tp[TP_BPM] = 120;
    tp[TP_BEATS] = 4;
    tp[TP_WIND] = 30;
    tp[TP_ARM] = 1;
    for (int i = 0; i < 4; i++) tp[TP_IN + i] = 2, tp[TP_VOL + i] = 0.8f;
    eng_tape_params(g, tp);
    eng_tape(g, TC_REC, 0);
    eng_mic(g, 1);
    // One attempt, then a wait of 200 ms, before each next one (the waits
    // counted and ended by the test).
    for (int k = 1; k <= 4; k++) {
        ASSERT_TRUE(waits.reached(k)) << "wait " << k << " never began; attempts "
                                      << count("mic: can't open");
        EXPECT_EQ(count("mic: can't open"), k) << "one attempt before each wait";
        EXPECT_EQ(waits.count(), k);
        if (k < 4) waits.let_go(k);
    }
    EXPECT_EQ(waits.us(), 4 * 200000L) << "200 ms each";
    EXPECT_EQ(count("mic: can't open (mic plughw:0,0: No such device)"), 4);
    EXPECT_EQ(count("full-duplex: no (the mic won't open), the speaker goes quiet while it records"),
              1);
    // A new selection reports it again.
    eng_mic(g, 0);
    eng_mic(g, 1);
    waits.let_go(4);
    ASSERT_TRUE(wait_for([&] { return count("full-duplex: no (the mic won't open)") == 2; }, 20));
}

TEST_F(MicPath, ReadFailureClosesTheMicAndCountsIt) {
    start("paced", 1024);
    eng_mic(g, 1);
    ASSERT_TRUE(wait_for([&] { return g->tap->mic_on.load() == 1; }, 20));
    touch("hw.gone");
    ASSERT_TRUE(wait_line("mic: read failed: No such device"));
    // Counted just after the line is printed.
    EXPECT_TRUE(wait_for([&] { return tape(TST_IN_UNDERRUNS) >= 1.0; }, 20));
    // Still selected: the next opening takes the other device.
    ASSERT_TRUE(wait_line("mic: opened plughw:0,0, 1 ch, 20 ms"));
}

TEST_F(MicPath, PauseHoldsTheMicOpenAndABufferChangeWaitsForTheRelease) {
    start("paced", 1024);
    eng_mic(g, 1);
    ASSERT_TRUE(wait_for([&] { return g->tap->mic_on.load() == 1; }, 20));
    EXPECT_EQ(eng_pause(g, 1), 1);
    const int b0 = g->core.blocks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(g->core.blocks.load(), b0) << "not read while paused";
    EXPECT_EQ(g->tap->mic_on.load(), 1) << "nor closed";
    EXPECT_EQ(access(file("mic.open").c_str(), F_OK), 0);
    EXPECT_EQ(eng_pause(g, 0), 1);
    // The microphone paces the loop again (the speaker, closed by the
    // pause, comes back after the release).
    ASSERT_TRUE(wait_for([&] { return g->core.blocks.load() > b0 + 5; }, 20));

    eng_set_buffer(g, 2048);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g->tap->mic_on.load(), 1);
    EXPECT_NE(g->be->opened_frames.load(), 2048) << "not while the microphone runs";
    eng_mic(g, 0);
    ASSERT_TRUE(wait_for([&] { return g->be->opened_frames.load() == 2048; }, 20));
}

TEST_F(MicPath, FullDuplexTakesLandMicPeriodPlusOneBlockEarlier) {
    // The microphone reads a ramp, 1 + (frame mod 16000): small enough that
    // every value survives the trip to tape unchanged, long enough that a
    // misplacement cannot hide in the wrap. Under the engine lock, inL[0]
    // tells which ramp value the last block began with and P where the head
    // stood after it; the whole take must follow from that one anchor. The
    // microphone runs on the test's clock, a block at a time, and the output
    // is a file that takes blocks at once: the microphone paces the loop and
    // never overruns, however late the machine runs the writer.
    const int n = 256, ramp = 16000;
    {
        std::vector<int16_t> d(48000 * 20);
        for (size_t i = 0; i < d.size(); i++) d[i] = (int16_t)(1 + i % ramp);
        ts::spit16(file("mic.raw"), d);
    }
    clocked();
    start("testplay:OUT=" + file("out.raw"), 1024, n);
    float tp[TP_COUNT];
    for (int i = 0; i < TP_COUNT; i++) tp[i] = 0;
    tp[TP_INGAIN] = tp[TP_OUTVOL] = 1;
    tp[TP_BPM] = 120;
    tp[TP_BEATS] = 4;
    tp[TP_WIND] = 30;
    tp[TP_COMPI] = 100;   // the punch offset counts on top of the microphone's
    tp[TP_COMPE] = 3000;  // the record offset is not used for the microphone
    tp[TP_ARM] = 1;
    tp[TP_IN] = 0;
    eng_tape_params(g, tp);
    eng_mic(g, 1);
    ASSERT_TRUE(wait_for([&] { return g->tap->mic_on.load() == 1 && g->tap->duplex.load() == 1; }, 20));
    std::printf("full duplex: output period %d buffer %d (pre-fill %d blocks of %d), "
                "mic period %d buffer %d\n",
                g->be->period_frames.load(), g->be->buffer_frames.load(),
                g->be->buffer_frames.load() >= 2 * n ? g->be->buffer_frames.load() / n - 1 : 0, n,
                g->tap->mic_period.load(), g->tap->mic_buffer.load());
    const int64_t ce = 100 + g->tap->mic_period.load() + n;

    int under0;
    {
        ELockHold h(&g->core.lock);
        under0 = g->in->in_under;
    }
    auto head = [&] {
        ELockHold h(&g->core.lock);
        return g->tape->P;
    };
    eng_tape(g, TC_CLEAR, 0);
    eng_tape(g, TC_LOCATE, 0);
    eng_tape(g, TC_REC, 0);
    // The head must first have gone back before its position means anything.
    ASSERT_TRUE(step_until([&] { return head() < 30000; }));
    ASSERT_TRUE(step_until([&] { return head() > 30000; }));
    int64_t p1;
    int k1;
    {
        ELockHold h(&g->core.lock);
        ASSERT_GE(g->tape->tt[0].rin, 0) << "recording";
        p1 = g->tape->P;
        k1 = (int)std::lround(g->in->inL[0] * 32768.0f) - 1;
    }
    ASSERT_GE(k1, 0);
    ASSERT_LT(k1, ramp);
    ASSERT_TRUE(step_until([&] { return head() > 60000; }));
    eng_tape(g, TC_STOP, 0);
    ASSERT_TRUE(step_until([&] {
        ELockHold h(&g->core.lock);
        return g->tape->tt[0].rin < 0 && g->tape->engaged == 0 && g->tape->ts == TS_STOP;
    }));
    ELockHold h(&g->core.lock);
    EXPECT_EQ(g->tap->mic_on.load(), 1);
    EXPECT_EQ(g->tap->duplex.load(), 1);
    EXPECT_EQ(g->in->in_under, under0) << "the microphone never overran";
    EXPECT_EQ(clk->xruns(), 0u);
    EXPECT_GE(clk->opens(), 1u) << "the microphone ran on the test's clock";
    // The block whose first frame carried ramp index k1 was rendered with
    // the head at p1 - n; its input belongs ce frames earlier.
    const int64_t at = p1 - n - ce;
    const TTrack& t = g->tape->tt[0];
    const int64_t F = 48000 / 200;  // punch crossfades at both edges
    ASSERT_GT(t.bhi - t.blo, 40000);
    EXPECT_LT(t.blo, at);
    EXPECT_GT(t.bhi, at);
    const int16_t* d = eng_tape_data(g, 0);
    int64_t bad = 0, first_bad = -1;
    for (int64_t q = t.blo + F; q < t.bhi - F; q++) {
        const int64_t k = ((k1 + (q - at)) % ramp + ramp) % ramp;
        if (d[q] != (int16_t)(1 + k)) {
            if (first_bad < 0) first_bad = q;
            bad++;
        }
    }
    EXPECT_EQ(bad, 0) << "first misplaced frame " << first_bad << " holds "
                      << (first_bad >= 0 ? d[first_bad] : 0) << ", expected "
                      << 1 + ((k1 + (first_bad - at)) % ramp + ramp) % ramp;
    // Punch-in at the head minus the punch offset: the frames before it
    // stay silent, the crossfade starts there.
    EXPECT_EQ(d[t.blo], 0);
    EXPECT_NE(d[t.blo + F], 0);
}

}  // namespace
}  // namespace mic_test
