// Offline recording: the file is pushed as live input (eng_in_push) while
// the tape plays in record mode, the track is armed and disarmed at the
// punch points, and the engine writes the take with its own crossfades.
// Undo and redo swap the tracks the take changed with their saved copies.
#include "deck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

static void record_help() {
    puts("usage: vexdeck record SESSION --track N --input FILE [options]\n"
         "\n"
         "Records FILE into track N (1..4) as if it were played in live while the\n"
         "tape runs in record mode, then saves the session. The file's first frame\n"
         "lands at --at; only the part between the punch points replaces the\n"
         "track, with the engine's 5 ms crossfade after the punch-in. A file at\n"
         "another rate is converted to the session's rate.\n"
         "\n"
         "  --track N          track 1..4\n"
         "  --input FILE       WAV or FLAC, mono or stereo\n"
         "  --at S             tape time of the file's first frame (default 0)\n"
         "  --punch-in S       start replacing at S (default: --at)\n"
         "  --punch-out S      stop replacing at S (default: end of the file)\n"
         "  --channel C        left, right or mix: what a stereo file records\n"
         "                     (default: the track's input setting, normally mix)\n"
         "\n"
         "The session's punch and record offsets are live latencies; offline the\n"
         "file is not moved by them, but their difference shapes the punch-out as\n"
         "it does live (equal offsets: a hard cut; a larger record offset: a 5 ms\n"
         "fade back to the old material). `vexdeck undo SESSION` takes the take\n"
         "back; undo again to redo it.");
}

// The largest block length (1..256) that divides d, so that the head meets
// both punch points exactly on block boundaries.
static int block_for(int64_t d) {
    for (int n = 256; n > 1; --n)
        if (d % n == 0) return n;
    return 1;
}

int cmd_record(const std::vector<std::string>& a) {
    std::string sess, input, channel;
    int track = 0;
    double at_s = 0, pin_s = -1, pout_s = -1;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& x = a[i];
        auto arg = [&]() -> std::string {
            if (i + 1 >= a.size()) usage_fail(x + " needs a value");
            return a[++i];
        };
        if (x == "-h" || x == "--help") { record_help(); return 0; }
        else if (x == "--track") track = parse_int(arg(), x, 1, 4);
        else if (x == "--input") input = arg();
        else if (x == "--at") at_s = parse_seconds(arg(), x);
        else if (x == "--punch-in") pin_s = parse_seconds(arg(), x);
        else if (x == "--punch-out") pout_s = parse_seconds(arg(), x);
        else if (x == "--channel") channel = arg();
        else if (!x.empty() && x[0] == '-') usage_fail("record: unknown option " + x);
        else if (sess.empty()) sess = x;
        else usage_fail("record: unexpected argument " + x);
    }
    if (sess.empty() || !track || input.empty())
        usage_fail("record: SESSION, --track N and --input FILE are required (try --help)");
    int sel = -1;
    if (channel == "left") sel = 0;
    else if (channel == "right") sel = 1;
    else if (channel == "mix") sel = 2;
    else if (!channel.empty()) usage_fail("--channel: use left, right or mix");

    Session s = session_load(sess);
    const int64_t maxt = tape_capacity(s.rate);
    bool longer = false;
    Audio in = audio_read(input, s.rate, maxt, &longer);
    if (in.file_rate != s.rate)
        printf("%s: converting %d Hz to the session's %d Hz\n", input.c_str(), in.file_rate, s.rate);
    if (longer)
        fail(input + ": it does not fit on the tape (" + seconds_str(maxt, s.rate) + " per track)");
    const int t = track - 1;
    const int64_t len = in.frames();
    const int64_t at = std::llround(at_s * s.rate);
    if (len == 0) fail(input + ": the file holds no audio");
    if (at + len > maxt)
        fail(input + ": " + seconds_str(len, s.rate) + " from " + seconds_str(at, s.rate) +
             " does not fit on the tape (" + seconds_str(maxt, s.rate) + " per track)");
    const int64_t pin = pin_s < 0 ? at : std::llround(pin_s * s.rate);
    const int64_t pout = pout_s < 0 ? at + len : std::llround(pout_s * s.rate);
    if (pin < at || pin >= at + len) fail("--punch-in must lie inside the recorded file");
    if (pout <= pin) fail("--punch-out must lie after --punch-in");
    if (pout > at + len) fail("--punch-out lies after the end of the file (" + seconds_str(at + len, s.rate) + ")");

    // Offsets: the session's, both moved by the same amount when the punch
    // point is too close to the start for the one block of run-up that the
    // transport needs before it records. Their difference is kept.
    const int n = block_for(pout - pin);
    int64_t ci = (int64_t)s.tp[TP_COMPI], ce = (int64_t)s.tp[TP_COMPE];
    int64_t shift = std::max<int64_t>(0, 2 * n - (pin + ci));
    ci += shift;
    ce += shift;
    const int64_t head_in = pin + ci, head_out = pout + ci;
    if (head_out + n > maxt || pout + ce + n > maxt)
        fail("--punch-out is too close to the end of the tape for the session's offsets");
    if (head_in - 2 * n < 0 || pin + ce < 0)
        fail("the session's record offset is too far below its punch offset to record here");
    const int64_t p0 = head_in - 2 * n;   // run-up: two blocks before the punch-in

    float tp[TP_COUNT];
    std::copy(s.tp, s.tp + TP_COUNT, tp);
    tp[TP_COMPI] = (float)ci;
    tp[TP_COMPE] = (float)ce;
    for (int i = 0; i < 4; ++i) tp[TP_ARM + i] = 0;
    if (sel >= 0) tp[TP_IN + t] = (float)sel;
    Session run = s;
    std::copy(tp, tp + TP_COUNT, run.tp);
    Eng* g = engine_for(run, n);
    // The mix is not listened to: leave the effects out for speed.
    float fx[P_COUNT];
    std::copy(s.fx, s.fx + P_COUNT, fx);
    fx[P_DRVON] = fx[P_FLTON] = fx[P_DLYON] = fx[P_REVON] = 0;
    eng_set_fx(g, fx);

    // The input stream: frame m is heard while the head is at p0 + m and is
    // written at p0 + m - ce; so it carries the file frame that belongs there.
    // Keeping the ring at exactly its target fill before every pull makes the
    // resampler read with a step of exactly 1: frames arrive unchanged.
    const int target = std::max(512, n);
    int64_t m = 0;
    std::vector<float> chunk;
    auto push = [&](int64_t count) {
        chunk.assign((size_t)count * 2, 0.0f);
        for (int64_t k = 0; k < count; ++k, ++m) {
            int64_t j = p0 + m - ce - at;
            if (j < 0 || j >= len) continue;
            if (in.channels == 1) {
                chunk[2 * k] = chunk[2 * k + 1] = in.data[(size_t)j];
            } else {
                chunk[2 * k] = in.data[(size_t)(2 * j)];
                chunk[2 * k + 1] = in.data[(size_t)(2 * j + 1)];
            }
        }
        eng_in_push(g, chunk.data(), (int)count);
    };
    push(target + n);
    eng_tape(g, TC_LOCATE, (int)p0);
    eng_tape(g, TC_REC, 0);

    std::vector<float> out(2 * (size_t)n);
    double st[TST_COUNT];
    const bool prog = is_terminal_stderr();
    int64_t head = p0, blocks = 0;
    bool stopped = false;
    const int64_t limit = (head_out - p0) / n + (std::abs(ce - ci) + 64 * (int64_t)n) / n + 64;
    for (;;) {
        if (head == head_in) {
            tp[TP_ARM + t] = 1;
            eng_tape_params(g, tp);
        } else if (head == head_out && !stopped) {
            stopped = true;
            tp[TP_ARM + t] = 0;
            eng_tape_params(g, tp);
            eng_tape(g, TC_STOP, 0);
        }
        eng_render(g, out.data());
        push(n);
        tape_status(g, st);
        if (head < head_out) {
            if ((int64_t)st[TST_HEAD] != head + n) fail("internal: the head did not move as expected");
            head += n;
        } else if (st[TST_STATE] == TS_STOP && st[TST_TAKE] == 0 && st[TST_AT(t, TRK_WINDOW)] == 0) {
            break;
        }
        if (++blocks > limit) fail("internal: the take did not end");
        if (prog && (blocks & 255) == 0)
            progress_bar("record", (double)(head - p0) / (double)(head_out - p0));
    }
    if (prog) progress_done();
    if (st[TST_IN_UNDERRUNS] != 0 || st[TST_IN_DROPPED] != 0)
        fail("internal: the input ring under- or overran");
    if (st[TST_UNDO] != 1) fail("internal: no undoable take was recorded");

    s.undo_state = 1;
    for (int i = 0; i < 4; ++i) {
        s.undo_has[i] = i == t;
        s.undo_track[i].clear();
    }
    // The track as it was is the undo copy: the file it already has.
    s.undo_track[t] = s.track[t];
    track_from_engine(g, s, t);
    session_save(s);
    printf("%s: recorded %s into track %d from %s to %s\n", sess.c_str(), input.c_str(), track,
           seconds_str(pin, s.rate).c_str(), seconds_str(pout, s.rate).c_str());
    return 0;
}

static void undo_help() {
    puts("usage: vexdeck undo SESSION\n"
         "\n"
         "Takes the last recorded take back; run it again to redo the take.\n"
         "The session keeps what undo needs, so this works in a later run.");
}

int cmd_undo(const std::vector<std::string>& a) {
    std::string sess;
    for (const auto& x : a) {
        if (x == "-h" || x == "--help") { undo_help(); return 0; }
        if (!x.empty() && x[0] == '-') usage_fail("undo: unknown option " + x);
        if (!sess.empty()) usage_fail("undo: unexpected argument " + x);
        sess = x;
    }
    if (sess.empty()) usage_fail("undo: SESSION is required");
    Session s = session_load(sess);
    if (!s.undo_state) fail(sess + ": nothing to undo");
    for (int i = 0; i < 4; ++i)
        if (s.undo_has[i]) std::swap(s.track[i], s.undo_track[i]);
    s.undo_state = s.undo_state == 1 ? 2 : 1;
    session_save(s);
    printf("%s: take %s\n", sess.c_str(), s.undo_state == 2 ? "undone" : "redone");
    return 0;
}
