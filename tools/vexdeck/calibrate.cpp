// Latency calibration: plays a maximum-length sequence from a scratch track
// while another track records the capture device, exactly as an overdub
// would, and finds on tape how far the recording landed behind what was
// played, by cross-correlation to a fraction of a frame. That round trip
// becomes the session's punch and record offsets, so that a later overdub
// lines up with what the musician heard.
#include "deck.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "roundtrip.h"

#if defined(__linux__)

namespace {

// The defaults quoted in this text (1024, S16_LE, stereo) are set separately at the top of
// cmd_calibrate, so a change to either has to be made in both.
void calibrate_help() {
    puts("usage: vexdeck calibrate SESSION --device DEV --capture DEV [options]\n"
         "\n"
         "Measures the round trip from the output device back into the capture\n"
         "device and stores it as the session's punch and record offsets, so that\n"
         "overdubs line up with what was heard. The capture must hear the output:\n"
         "a cable from the output to the line input, or a sound server's loopback\n"
         "(the monitor of the output sink on PulseAudio, a port connection in\n"
         "JACK). A test signal of about 0.7 s is played; keep the volume moderate.\n"
         "\n"
         "  --device DEV     output device (repeat to give several, tried in order)\n"
         "  --capture DEV    capture device (repeat likewise)\n"
         "  --buffer FRAMES  output buffer (default 1024): use the one you play with\n"
         "  --format F       capture format: S16_LE, S24_LE, S32_LE or S24_3LE\n"
         "  --channel C      capture left, right or stereo (default stereo)\n"
         "\n"
         "Prints the round trip in frames and milliseconds and the confidence (the\n"
         "correlation peak over the largest side lobe). Refuses, and changes\n"
         "nothing, when no signal comes back or the peak is ambiguous.");
}

// Seconds on the steady clock, which a change of the system time does not move; only differences
// between two calls mean anything.
double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }


// Quotes and joins names for the error messages: hw:0 and hw:1 become 'hw:0', 'hw:1', and an empty
// list gives an empty string.
std::string shown(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "'" : ", '") + x + "'";
    return out;
}

}  // namespace

// Works in a fixed order: arguments, scratch tape, output, capture, one recorded take,
// correlation, and saving last. Each refusal leaves through fail or usage_fail, which do not
// return, before session_save is reached, so the stored offsets change only after a measurement
// that passed both checks.
int cmd_calibrate(const std::vector<std::string>& a) {
    std::string sess, format = "S16_LE", channel = "stereo";
    std::vector<std::string> devices, captures;
    int buffer = 1024;
    // Options and SESSION may come in any order. Repeated devices add to their lists in the order
    // given, while a repeated --buffer, --format or --channel replaces the earlier value.
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& x = a[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop's own
        // step then skips it. x still refers to the option itself, which keeps the error messages
        // right.
        auto arg = [&]() -> std::string {
            if (i + 1 >= a.size()) usage_fail(x + " needs a value");
            return a[++i];
        };
        if (x == "-h" || x == "--help") {
            calibrate_help();
            return 0;
        } else if (x == "--device") devices.push_back(arg());
        else if (x == "--capture") captures.push_back(arg());
        else if (x == "--buffer") buffer = parse_int(arg(), x, 64, 65536);
        else if (x == "--format") format = arg();
        else if (x == "--channel") channel = arg();
        else if (!x.empty() && x[0] == '-') usage_fail("calibrate: unknown option " + x);
        else if (sess.empty()) sess = x;
        else usage_fail("calibrate: unexpected argument " + x);
    }
    if (sess.empty()) usage_fail("calibrate: SESSION is required (try --help)");
    if (devices.empty()) usage_fail("calibrate: --device is required");
    if (captures.empty()) usage_fail("calibrate: --capture is required");
    if (format != "S16_LE" && format != "S24_LE" && format != "S32_LE" && format != "S24_3LE")
        usage_fail("--format: use S16_LE, S24_LE, S32_LE or S24_3LE");
    // The same number later selects the channels in eng_cap_open and the input of the recording
    // track; -1 only marks an unknown word.
    const int mode = channel == "left" ? 0 : channel == "right" ? 1 : channel == "stereo" ? 2 : -1;
    if (mode < 0) usage_fail("--channel: use left, right or stereo");

    Session s = session_load(sess);
    Eng* g = engine_for(s);
    // A scratch tape: the session's tracks stay on disk untouched. Track 1
    // plays the sequence, track 2 records what comes back, with nothing
    // monitored (the loopback would feed back), no effects and no offsets.
    eng_tape_reset(g);
    const int rate = s.rate;
    // Half a second of silence before the sequence, 24000 frames at 48 kHz. It is part of both the
    // played and the recorded signal, so it adds nothing to the measured lag.
    const int64_t lead = rate / 2;
    const std::vector<float> seq = mls_signal(15);
    std::vector<int16_t> t0((size_t)lead + seq.size(), 0);
    // A sequence value of 1.0 becomes 8192, a quarter of the 16-bit full scale.
    for (size_t i = 0; i < seq.size(); ++i) t0[(size_t)lead + i] = (int16_t)(seq[i] * 8192.0f);
    eng_tape_load(g, 0, t0.data(), (int64_t)t0.size());
    // This block is local to the measurement. The session's own settings are in s.tp, so muting,
    // arming and zeroed offsets here are never saved.
    float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    // With an old offset still in force the take would be shifted by it, and the lag found would
    // be only the remainder instead of the whole round trip.
    tp[TP_COMPI] = tp[TP_COMPE] = 0.0f;
    tp[TP_MON] = 0.0f;
    tp[TP_MICMON] = 0.0f;
    tp[TP_MET] = 0.0f;
    tp[TP_VOL + 0] = 1.0f;
    tp[TP_ARM + 1] = 1.0f;
    tp[TP_IN + 1] = mode == 0 ? 0.0f : mode == 1 ? 1.0f : 2.0f;
    eng_tape_params(g, tp);
    float fx[P_COUNT] = VEXDSP_FX_DEFAULTS;
    eng_set_fx(g, fx);

    const std::string devs = device_lines(devices, "--device", 255),
                      caps = device_lines(captures, "--capture", 511);
    if (!eng_start(g, devs.c_str(), buffer))
        fail("calibrate: cannot start audio output (libasound.so.2 is missing or unusable)");
    double st[TST_COUNT];
    float es[ST_COUNT];
    // Polls about every 10 ms. Both status arrays are refreshed before each test, so the
    // conditions need only look at st and es, and the code after a wait reads the values of its
    // last poll. The condition is tested before the deadline, hence at least once.
    auto wait = [&](double seconds, const std::function<bool()>& done) {
        const double end = now_s() + seconds;
        for (;;) {
            tape_status(g, st);
            eng_status(g, es, ST_COUNT);
            if (done()) return true;
            if (now_s() > end) return false;
            sleep_s(0.01);
        }
    };
    // A successful eng_start does not yet mean that a device is open; that shows only in the
    // status.
    if (!wait(3.0, [&] { return es[ST_OPEN] > 0.5f; })) {
        const std::string e = eng_error(g);
        fail("calibrate: no usable output device among " + shown(devices) +
             (e.empty() ? "" : " (" + e + ")"));
    }
    eng_cap_config(g, format.c_str(), 0);
    if (!eng_cap_open(g, caps.c_str(), mode))
        fail("calibrate: cannot start capture (libasound.so.2 is missing or unusable)");
    // An open device is not enough: at least one read must have come through, or a capture that
    // delivers nothing would pass.
    if (!wait(5.0, [&] { return st[TST_CAP_OPEN] != 0 && st[TST_CAP_READS] > 0; })) {
        const std::string e = eng_cap_error(g);
        fail("calibrate: no usable capture device among " + shown(captures) +
             (e.empty() ? "" : " (" + e + ")"));
    }
    // Let the input resampler settle on its aim, as it has before any take.
    sleep_s(3.0);

    // Long enough for a round trip of up to a second after the sequence.
    const int64_t max_lag = rate;
    // The tape runs past the end of the sequence by the largest lag searched and a quarter second
    // more: 48000 + 12000 frames at 48 kHz. A shorter run would cut off the tail of a late return.
    const int64_t until = (int64_t)t0.size() + max_lag + rate / 4;
    eng_status(g, es, ST_COUNT);
    // Output underruns are counted from here, so that those from starting up and settling are not
    // blamed on the take.
    const float out_under0 = es[ST_UNDERRUNS];
    eng_tape(g, TC_REC, 0);
    // Three times the real duration plus five seconds: 120000 frames at 48 kHz last 2.5 s and get
    // 12.5 s.
    const double run_s = (double)until / rate * 3 + 5;
    if (!wait(run_s, [&] { return st[TST_HEAD] >= (double)until; }))
        fail("calibrate: the tape did not run (is the output device playing?)");
    eng_tape(g, TC_STOP, 0);
    // The track's length and samples are read below, so the take has to be put away first. This
    // wait also brings the counters in st and es up to date.
    wait(3.0, [&] { return st[TST_STATE] == TS_STOP && st[TST_TAKE] == 0; });
    const double under = st[TST_IN_UNDERRUNS], drops = st[TST_IN_DROPPED];
    const double out_under = es[ST_UNDERRUNS] - out_under0;
    // Limited to the tape's capacity, so that the copy below cannot read past the track; a
    // negative length becomes an empty vector.
    const int64_t hi = std::min<int64_t>((int64_t)st[TST_AT(1, TRK_LENGTH)], eng_tape_max(g));
    const int16_t* d = eng_tape_data(g, 1);
    std::vector<float> heard((size_t)std::max<int64_t>(hi, 0));
    for (size_t i = 0; i < heard.size(); ++i) heard[i] = d[i] / 32768.0f;
    std::vector<float> played(t0.size());
    for (size_t i = 0; i < t0.size(); ++i) played[i] = t0[i] / 32768.0f;
    eng_pause(g, 1);  // release the devices' sound before the long sums

    const RoundTrip r = find_round_trip(played, heard, max_lag);
    // Silence is tested before the peak ratio, so that a missing cable is reported as such and not
    // as an ambiguous result.
    if (r.level < kSilent)
        fail("calibrate: no signal came back from " + shown(captures) +
             " (is it a loopback of " + shown(devices) + ", and is the volume up?)");
    char psr[32];
    // A ratio of 10 prints as 20.0 dB; zero or less has no logarithm and prints as -999.0 dB.
    snprintf(psr, sizeof psr, "%.1f dB", r.psr > 0 ? 20 * std::log10(r.psr) : -999.0);
    // Gaps in the input smear the peak: say so first, as a likely reason.
    char gaps[160] = "";
    // An empty text means no gaps. Otherwise it explains a refusal below, or is printed as a note
    // beside a result that was good enough.
    if (under != 0 || drops != 0 || out_under != 0)
        snprintf(gaps, sizeof gaps,
                 "the input ran dry %g times and dropped %g frames, the output ran dry %g times "
                 "while measuring",
                 under, drops, out_under);
    if (r.psr < kMinPsr)
        fail(std::string("calibrate: the round trip is ambiguous (peak to side lobe ") + psr +
             "); nothing was changed. " +
             (gaps[0] ? std::string("Note: ") + gaps + "; try again on a quieter machine or with "
                        "a larger --buffer."
                      : std::string("Check for echoes, noise or a second path.")));
    const double ms = r.frames * 1000.0 / rate;
    // The stored offsets are whole frames: 1234.6 is saved as 1235, and the fraction appears only
    // in the printed line.
    const int off = (int)std::lround(r.frames);
    printf("round trip: %.2f frames (%.2f ms at %d Hz), confidence %s (peak to side lobe)%s\n",
           r.frames, ms, rate, psr, r.inverted ? ", the signal comes back inverted" : "");
    if (gaps[0]) printf("note: %s\n", gaps);
    s.tp[TP_COMPI] = (float)off;
    s.tp[TP_COMPE] = (float)off;
    session_save(s);
    printf("%s: punch offset %d, record offset %d frames\n", s.dir.c_str(), off, off);
    return 0;
}

#else

// Keeps the command linkable on other systems, where it refuses whatever the arguments, --help
// included.
int cmd_calibrate(const std::vector<std::string>&) {
    fail("calibrate: needs the Linux audio backend");
}

#endif
