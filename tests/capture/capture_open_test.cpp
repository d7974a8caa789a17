// Opening: the format and channel negotiation, the period rule, device
// lists, the printed lines character for character, retries and unplugs.
#include "capture_util.h"

using namespace captest;

namespace {

const int SR = 48000;

}  // namespace

// Each case: the device offers some formats and channel counts; the line
// printed names what was chosen, and the device counts the opens it saw
// (one per format and channel count tried).
TEST(CaptureOpen, FormatAndChannelNegotiation) {
    struct Case {
        const char* pref;
        const char* fmts;  // offered by the device
        int ch;            // offered channels (0: 1 or 2)
        const char* got;   // format chosen
        int got_ch;
        int code;
        int opens;
    } cases[] = {
        {"S24_3LE", "S16_LE/S24_LE/S32_LE/S24_3LE", 0, "S24_3LE", 2, 32, 1},
        {"S24_3LE", "S24_3LE", 1, "S24_3LE", 1, 32, 2},  // mono before the fallback format
        {"S24_3LE", "S16_LE", 0, "S16_LE", 2, 2, 3},
        {"S24_3LE", "S16_LE", 1, "S16_LE", 1, 2, 4},
        {"S32_LE", "S16_LE/S32_LE", 0, "S32_LE", 2, 10, 1},
        {"S24_LE", "S24_LE", 0, "S24_LE", 2, 6, 1},
        {"S16_LE", "S16_LE", 1, "S16_LE", 1, 2, 2},
        {"FLOAT_LE", "S16_LE/S24_LE", 0, "S16_LE", 2, 2, 1},  // unknown names are S16_LE
        {nullptr, "S16_LE/S24_LE", 0, "S16_LE", 2, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pref ? c.pref : "(null)") + " on " + c.fmts);
        Scratch s;
        const std::string dev = std::string("vcap:RAMP=1,FMTS=") + c.fmts +
                                ",CH=" + std::to_string(c.ch) + ",COUNT=" + s.path("count");
        const std::string pb = period_buffer(dev, c.code, c.got_ch, SR);
        EXPECT_EQ(s.count("count"), 1);  // our own probe
        Stderr err(s);
        Engine e(SR, 256);
        eng_cap_config(e.g, c.pref, 0);
        ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
        ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 1; }, 20.0));
        ASSERT_TRUE(err.wait_lines(1, 20.0));
        EXPECT_EQ(err.lines()[0], "capture: opened " + dev + ", " + c.got + ", " +
                                      std::to_string(c.got_ch) + " ch, 48000 Hz, " + pb);
        EXPECT_EQ(s.count("count") - 1, c.opens);
        double lv[CL_COUNT];
        eng_cap_levels(e.g, lv);
        EXPECT_EQ(lv[CL_CHANNELS], c.got_ch);
        EXPECT_EQ(lv[CL_RATE], SR);
        EXPECT_EQ(lv[CL_FORMAT], c.code);
        EXPECT_STREQ(eng_cap_error(e.g), "");
        std::vector<double> st(TST_COUNT);
        eng_tape_status(e.g, st.data(), TST_COUNT);
        EXPECT_EQ(st[TST_CAP_OPEN], 1.0);
        EXPECT_EQ(st[TST_CAP_CHANNELS], c.got_ch);
        char used[96];
        e.g->be->cap_used.get(used, sizeof used);
        EXPECT_EQ(used, dev.substr(0, 95));
    }
}

// No format fits: every attempt fails, the last one is reported, and the
// device is tried again after a wait of a second. A device that does not
// open at all is skipped after one attempt. The waits are counted and
// ended by the test: each pass is seen whole.
TEST(CaptureOpen, RefusedEverywhere) {
    Scratch s;
    Stderr err(s);
    SteppedCaptureWaits waits;
    s.put("ctl", "19");
    const std::string refusing = "vcap:FMTS=S24_LE,COUNT=" + s.path("count");
    const std::string gone = "vcap:CTL=" + s.path("ctl") + ",COUNT=" + s.path("count2");
    const std::string list = gone + "\n\n" + refusing;
    Engine e(SR, 256);
    eng_cap_config(e.g, "S24_3LE", 0);
    ASSERT_EQ(eng_cap_open(e.g, list.c_str(), 2), 1);
    const std::string why = refusing + " S16_LE 1ch 48000Hz: Invalid argument";
    for (int pass = 1; pass <= 3; pass++) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        ASSERT_TRUE(waits.reached(pass)) << "no wait after the pass; opens " << s.count("count");
        EXPECT_EQ(waits.count(), pass) << "one wait after each pass";
        // S24_3LE and S16_LE, each with 2 and 1 channels; the device that
        // does not open is not tried in its other formats.
        EXPECT_EQ(s.count("count"), 4 * pass);
        EXPECT_EQ(s.count("count2"), pass);
        EXPECT_STREQ(eng_cap_error(e.g), why.c_str());
        // The same reason again: no new line.
        ASSERT_EQ(err.lines().size(), 1u);
        EXPECT_EQ(err.lines()[0], "capture: can't open (" + why + "), retrying every second");
        waits.let_go(pass);
    }
    EXPECT_EQ(waits.ms(), 3 * 1000L) << "a second each";
    std::vector<double> st(TST_COUNT);
    eng_tape_status(e.g, st.data(), TST_COUNT);
    EXPECT_EQ(st[TST_CAP_OPEN], 0.0);
}

// The can't-open line is printed once per distinct reason; the device opens
// at the first attempt after it can, and the reason is cleared.
TEST(CaptureOpen, RetryPrintsEachReasonOnce) {
    Scratch s;
    Stderr err(s);
    SteppedCaptureWaits waits;
    s.put("ctl", "16");
    const std::string dev = "vcap:RAMP=1,CTL=" + s.path("ctl") + ",COUNT=" + s.path("count");
    Engine e(SR, 256);
    ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
    const std::string busy = "capture: can't open (" + dev + ": Device or resource busy), retrying every second";
    const std::string gone = "capture: can't open (" + dev + ": No such device), retrying every second";
    ASSERT_TRUE(waits.reached(1)) << "no wait after the pass; opens " << s.count("count");
    EXPECT_EQ(err.lines(), std::vector<std::string>{busy});
    waits.let_go(1);
    ASSERT_TRUE(waits.reached(2));
    EXPECT_EQ(s.count("count"), 2);
    EXPECT_EQ(err.lines(), std::vector<std::string>{busy}) << "the same reason: no new line";
    s.put("ctl", "19");
    waits.let_go(2);
    ASSERT_TRUE(waits.reached(3));
    EXPECT_EQ(err.lines(), (std::vector<std::string>{busy, gone}));
    s.put("ctl", "0");
    waits.let_go(3);
    ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 1; }, 20.0));
    ASSERT_TRUE(err.wait_lines(3, 20.0));
    const std::vector<std::string> l = err.lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2].rfind("capture: opened " + dev + ", S16_LE, 2 ch, 48000 Hz, period ", 0), 0u);
    EXPECT_STREQ(eng_cap_error(e.g), "");
    EXPECT_EQ(s.count("count"), 4);
    EXPECT_EQ(waits.count(), 3);
    EXPECT_EQ(waits.ms(), 3 * 1000L);
}

// The period rule: a period the device reports within 1 .. 4096 frames is
// used as it is, anything else reads 128 frames at a time. The device runs
// on the test's clock, a period at a time: every read is exactly one
// period, so the ring grows by whole reads and nothing else.
TEST(CaptureOpen, PeriodRule) {
    struct Case {
        int pmin_bytes;
        int period;  // expected frames per read; 0: as reported
    } cases[] = {{0, 0}, {4 * 4096, 0}, {4 * 4097, 128}};
    for (const Case& c : cases) {
        Scratch s;
        DevClock clk(s.path("clock"));
        ASSERT_TRUE(clk.ok());
        const std::string dev = "vcap:RAMP=1,FMTS=S16_LE,CH=2,PMIN=" + std::to_string(c.pmin_bytes) +
                                ",CLOCK=" + clk.path;
        snd_pcm_t* h = nullptr;
        ASSERT_EQ(snd_pcm_open(&h, dev.c_str(), SND_PCM_STREAM_CAPTURE, 0), 0);
        ASSERT_EQ(snd_pcm_set_params(h, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                     SR, 1, 6000),
                  0);
        snd_pcm_uframes_t buffer = 0, period = 0;
        snd_pcm_get_params(h, &buffer, &period);
        snd_pcm_close(h);
        const int want = c.period ? c.period : (int)period;
        SCOPED_TRACE("device period " + std::to_string(period));
        if (!c.period) {
            EXPECT_LE(period, 4096u);
        }
        Stderr err(s);
        Engine e(SR, 256, &clk);
        ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
        ASSERT_TRUE(err.wait_lines(1, 10.0));
        EXPECT_EQ(err.lines()[0], "capture: opened " + dev + ", S16_LE, 2 ch, 48000 Hz, period " +
                                      std::to_string(want) + ", buffer " + std::to_string(buffer));
        std::vector<double> st(TST_COUNT);
        eng_tape_status(e.g, st.data(), TST_COUNT);
        EXPECT_EQ(st[TST_CAP_PERIOD], want);
        // One period of the device's time, one read of that size.
        for (uint32_t k = 1; k <= 3; k++) {
            clk.advance((uint64_t)want);
            ASSERT_TRUE(wait_for([&] { return e.ring_frames() >= k * (uint32_t)want; }, 10.0))
                << "read " << k << ": ring " << e.ring_frames();
            EXPECT_EQ(e.ring_frames(), k * (uint32_t)want) << "read " << k;
        }
        EXPECT_EQ(clk.xruns(), 0u);
    }
}

// A device lost while reading: the line, the text, a wait of 500 ms (counted
// and ended by the test), then the list is opened again.
TEST(CaptureOpen, UnpluggedDeviceIsReopened) {
    Scratch s;
    Stderr err(s);
    SteppedCaptureWaits waits;
    const std::string dev = "vcap:RAMP=1,FAIL=4800,COUNT=" + s.path("count");
    Engine e(SR, 256);
    ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
    // Fails after 4800 frames (0.1 s of reading).
    ASSERT_TRUE(waits.reached(1)) << "no wait after the loss; opens " << s.count("count");
    ASSERT_EQ(err.lines().size(), 2u);
    EXPECT_EQ(err.lines()[1], "capture: read failed: No such device (unplugged?)");
    EXPECT_STREQ(eng_cap_error(e.g), "read failed: No such device");
    EXPECT_EQ(e.g->tap->cap_open.load(), 0);
    EXPECT_EQ(s.count("count"), 1);
    EXPECT_EQ(waits.ms(), 500L);
    std::vector<double> st(TST_COUNT);
    eng_tape_status(e.g, st.data(), TST_COUNT);
    const double reads = st[TST_CAP_READS];
    EXPECT_GT(reads, 10);
    // Until the reopening clears it.
    waits.let_go(1);
    ASSERT_TRUE(err.wait_lines(3, 20.0));
    EXPECT_EQ(err.lines()[2].rfind("capture: opened " + dev + ", S16_LE, 2 ch", 0), 0u);
    EXPECT_EQ(s.count("count"), 2);
    // Lost again after its 4800 frames: reads counted across both openings.
    ASSERT_TRUE(waits.reached(2));
    eng_tape_status(e.g, st.data(), TST_COUNT);
    EXPECT_GT(st[TST_CAP_READS], reads + 10);
    EXPECT_EQ(waits.ms(), 1000L);
}

// A null list closes the device; the levels keep describing it. An empty
// list counts the same, and a new list opens again.
TEST(CaptureOpen, NullListClosesAndLevelsRemain) {
    Scratch s;
    Stderr err(s);
    Engine e(44100, 256);
    eng_cap_config(e.g, "S32_LE", 48000);
    ASSERT_EQ(eng_cap_open(e.g, "vcap:RAMP=1,CH=1", 2), 1);
    ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 1; }, 20.0));
    ASSERT_EQ(eng_cap_open(e.g, nullptr, 2), 1);
    ASSERT_TRUE(err.wait_lines(2, 20.0));
    ASSERT_TRUE(wait_for([&] { return e.g->tap->cap_open.load() == 0; }, 20.0));
    EXPECT_EQ(err.lines()[1], "capture: closed");
    double lv[CL_COUNT];
    eng_cap_levels(e.g, lv);
    EXPECT_EQ(lv[CL_CHANNELS], 1);
    EXPECT_EQ(lv[CL_RATE], 48000);
    EXPECT_EQ(lv[CL_FORMAT], 10);
    const uint32_t frames = e.ring_frames();
    sleep_s(0.1);
    EXPECT_EQ(e.ring_frames(), frames);  // idle
    ASSERT_EQ(eng_cap_open(e.g, "", 2), 1);
    sleep_s(0.1);
    EXPECT_EQ(err.lines().size(), 2u);  // nothing was open: nothing to close
    ASSERT_EQ(eng_cap_open(e.g, "vcap:RAMP=1", 2), 1);
    ASSERT_TRUE(err.wait_lines(3, 20.0));
    EXPECT_EQ(err.lines()[2].rfind("capture: opened vcap:RAMP=1, S32_LE, 2 ch, 48000 Hz (converted "
                                   "to the app rate in the engine), period ",
                                   0),
              0u)
        << err.lines()[2];
}

// A format name outside the four is tried as S16_LE only: on a device
// without S16_LE that is two attempts (2 and 1 channels), nothing more.
TEST(CaptureOpen, UnknownFormatNameIsTriedAsS16Only) {
    Scratch s;
    Stderr err(s);
    const std::string dev = "vcap:FMTS=S24_LE,COUNT=" + s.path("count");
    Engine e(SR, 256);
    eng_cap_config(e.g, "S24LE", 0);
    ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
    ASSERT_TRUE(err.wait_lines(1, 20.0));
    EXPECT_EQ(err.lines()[0], "capture: can't open (" + dev +
                                  " S16_LE 1ch 48000Hz: Invalid argument), retrying every second");
    EXPECT_EQ(s.count("count"), 2);
}

// An overrun (the reader held off for 150 ms) is recovered silently: the
// stream restarts and reading goes on, with nothing printed.
TEST(CaptureOpen, OverrunIsRecoveredSilently) {
    Scratch s;
    Stderr err(s);
    const std::string dev = "vcap:RAMP=1,STALL=4800,XRUNS=" + s.path("xruns");
    Engine e(SR, 256);
    ASSERT_EQ(eng_cap_open(e.g, dev.c_str(), 2), 1);
    ASSERT_TRUE(wait_for([&] { return s.count("xruns") >= 1; }, 20.0));
    const uint32_t at = e.ring_frames();
    ASSERT_TRUE(wait_for([&] { return e.ring_frames() > at + 4800; }, 20.0));
    EXPECT_EQ(e.g->tap->cap_open.load(), 1);
    EXPECT_STREQ(eng_cap_error(e.g), "");
    EXPECT_EQ(err.lines().size(), 1u);  // only the opened line
}
