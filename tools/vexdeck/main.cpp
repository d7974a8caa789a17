// vexdeck: command dispatch, top-level help and the small session commands
// (new, info, set, load).
#include "deck.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

// The command list is written by hand, so a command added to the table in main also needs its
// lines here. puts adds the last newline itself, which is why the text ends without one.
static void main_help() {
    puts("usage: vexdeck COMMAND [ARGS]   (vexdeck COMMAND --help for details)\n"
         "\n"
         "A four-track tape deck on the vexdsp engine.\n"
         "\n"
         "  new SESSION [--rate R]            create an empty session folder\n"
         "  demo SESSION [--rate R]           write the built-in demo session\n"
         "  info SESSION [--params]           tracks, lengths, parameters, loudness\n"
         "  set SESSION [--fx N=V]... [--tape N=V]...\n"
         "                                    change parameters and save\n"
         "  load SESSION --track N FILE [--channel left|right|mix]\n"
         "                                    put an audio file on a track\n"
         "  record SESSION --track N --input FILE [--at S] [--punch-in S --punch-out S]\n"
         "         [--channel left|right|mix] record a file as live input\n"
         "  undo SESSION                      take the last take back (again: redo)\n"
         "  render SESSION|--demo -o OUT [--from S] [--to S] [--fx N=V]... [--tape N=V]...\n"
         "         [--bits 16|24|float] [--plot PNG] [--normalize LUFS [--ceiling DBTP]]\n"
         "                                    render the mix faster than real time\n"
         "  play SESSION [--device NAME]... [--buffer FRAMES]\n"
         "       [--capture NAME]... [--format F] [--channel left|right|stereo]\n"
         "                                    live mode with a full-screen interface\n"
         "  devices                           the ALSA devices play can use\n"
         "  calibrate SESSION --device DEV --capture DEV [--buffer FRAMES]\n"
         "                                    measure the round trip, set the offsets\n"
         "\n"
         "Times are in seconds, tracks 1..4. Parameter names: vexdeck info SESSION --params;\n"
         "switches take on or off.\n"
         "Exit status: 0 success, 1 failure (nothing is lost), 2 bad usage.");
}

// Takes the session folder from a[i] and moves i past it, so the caller's option loop starts at
// the next argument. A word that begins with '-' is refused: `vexdeck info --params` then reports
// the missing SESSION instead of looking for a folder called --params. A folder whose name does
// begin with a dash can still be given as ./-name.
static std::string one_session(const std::vector<std::string>& a, const char* cmd, size_t& i) {
    // The size test has to come first, because the other two read a[i]. The return below relies on
    // usage_fail not coming back.
    if (i >= a.size() || a[i].empty() || a[i][0] == '-')
        usage_fail(std::string(cmd) + ": SESSION is required (try --help)");
    return a[i++];
}

// Every argument is looked at, not just the first, so --help wins wherever it stands, even where
// another option's value was expected. The commands here call this before they parse or touch a
// session.
static bool wants_help(const std::vector<std::string>& a) {
    for (const auto& x : a)
        if (x == "-h" || x == "--help") return true;
    return false;
}

// The arguments are parsed to the end before anything is created, so a mistyped option leaves no
// folder behind.
int cmd_new(const std::vector<std::string>& a) {
    if (wants_help(a)) {
        puts("usage: vexdeck new SESSION [--rate R]\n\n"
             "Creates an empty session at rate R (default 48000 Hz) in the folder\n"
             "SESSION, which must be new or empty.");
        return 0;
    }
    size_t i = 0;
    std::string dir = one_session(a, "new", i);
    int rate = 48000;
    for (; i < a.size(); ++i) {
        // The test of i + 1 keeps ++i inside the list: a --rate with nothing after it falls
        // through to the usage error. Given twice, the last rate counts.
        if (a[i] == "--rate" && i + 1 < a.size()) rate = parse_int(a[++i], "--rate", 8000, 192000);
        else usage_fail("new: unexpected argument " + a[i]);
    }
    Session s;
    // The rate goes in before the session is created and saved. session_save is handed only s and
    // no folder name, so session_create, which gets dir, must run first.
    s.rate = rate;
    session_create(s, dir);
    session_save(s);
    printf("%s: new session at %d Hz, four empty tracks of %s\n", dir.c_str(), rate,
           seconds_str(tape_capacity(rate), rate).c_str());
    return 0;
}

// Values are found through d.index, not by the position in defs, because a list may leave
// parameters out, as tape_params does. p must therefore be the whole parameter array.
static void print_block(const char* title, const std::vector<ParamDef>& defs, const float* p, bool help) {
    printf("%s:\n", title);
    for (const auto& d : defs) {
        // Switches are stored as floats, on from 0.5 upwards. Without help they go through the
        // last branch and print as plain numbers; parse_value takes 1 and 0 as well as on and off.
        if (help && d.kind == Kind::Switch)
            printf("  %-16s %-10s %s (on or off)\n", d.name, p[d.index] >= 0.5f ? "on" : "off", d.help);
        else if (help)
            printf("  %-16s %-10g %s (%s%g .. %g)\n", d.name, (double)p[d.index], d.help,
                   d.kind == Kind::Whole ? "whole number, " : "", (double)d.lo, (double)d.hi);
        else
            printf("  %-16s %g\n", d.name, (double)p[d.index]);
    }
}

// Nothing is written back, so the session is loaded for reading only. Loudness is not stored but
// measured again from the samples on each call, which makes the time grow with the length of the
// recorded tracks.
int cmd_info(const std::vector<std::string>& a) {
    if (wants_help(a)) {
        puts("usage: vexdeck info SESSION [--params]\n\n"
             "Prints the session's rate, head, tracks (length, loudness, peak,\n"
             "volume, pan, mute) and parameters. --params also explains every\n"
             "parameter with its range: these are the names --fx and --tape take.");
        return 0;
    }
    size_t i = 0;
    std::string dir = one_session(a, "info", i);
    bool params = false;
    for (; i < a.size(); ++i) {
        if (a[i] == "--params") params = true;
        else usage_fail("info: unexpected argument " + a[i]);
    }
    Session s = session_load(dir, Access::Read);
    printf("session %s: %d Hz, head at %s, tape %s per track\n", dir.c_str(), s.rate,
           seconds_str(s.head, s.rate).c_str(), seconds_str(tape_capacity(s.rate), s.rate).c_str());
    bool any = false;
    for (int t = 0; t < 4; ++t) any = any || !s.track[t].empty();
    if (any)
        printf("  (a track's loudness is measured as dual mono: the track alone, centred on both\n"
               "   speakers at full volume, before its volume, pan and the effects)\n");
    for (int t = 0; t < 4; ++t) {
        const TrackAudio& d = s.track[t];
        printf("  track %d: ", t + 1);
        if (d.empty()) {
            printf("empty");
        } else {
            // Each track gets a meter of its own, since meter_close deletes the state. One channel
            // is fed to both lanes, so a mono track reads 10*log10(2), about 3 LU, higher than its
            // single channel would.
            Meter m = meter_open(1, s.rate);
            std::vector<float> f;
            // The track arrives in pieces, and f is reused for each of them. meter_add carries the
            // filter state and the unfinished 100 ms over between calls, so the size of the pieces
            // does not change where the gating blocks fall.
            track_stream(s, d, "track " + std::to_string(t + 1), [&](const int16_t* x, int64_t n) {
                f.resize((size_t)n);
                // Dividing by 32768 maps -32768 to exactly -1.0, which is 0 dBFS, and keeps every
                // positive sample just below 1.
                for (int64_t k = 0; k < n; ++k) f[(size_t)k] = x[k] / 32768.0f;
                meter_add(m, f.data(), n);
            });
            // A track shorter than 400 ms closes no gating block, so its loudness stays at minus
            // infinity and prints as "silent", while its peak is still shown.
            Loudness l = meter_close(m);
            printf("%s, %s, peak %s", seconds_str(d.frames, s.rate).c_str(), fmt_lufs(l.lufs).c_str(),
                   fmt_db(l.peak_db).c_str());
        }
        // Per-track parameters lie four in a row from their base index: the pan of track 3 (t = 2)
        // is tp[TP_PAN + 2].
        printf("  (volume %g, pan %g%s%s)\n", (double)s.tp[TP_VOL + t], (double)s.tp[TP_PAN + t],
               s.tp[TP_MUTE + t] > 0.5f ? ", muted" : "", s.tp[TP_ARM + t] > 0.5f ? ", armed" : "");
    }
    // 0 means there is no take to undo and prints nothing, 1 means the take is in place, and any
    // other value that it has been undone.
    if (s.undo_state)
        printf("  undo: the last take is %s\n", s.undo_state == 1 ? "recorded (undo takes it back)"
                                                               : "undone (undo redoes it)");
    print_block("effects", fx_params(), s.fx, params);
    print_block("tape", tape_params(), s.tp, params);
    // These names stand for four values each, so only the help and range are listed here, without
    // a current value.
    if (params) {
        printf("per track (trackN.NAME with N 1..4):\n");
        for (const auto& d : track_params()) {
            if (d.kind == Kind::Switch) printf("  %-16s %s (on or off)\n", d.name, d.help);
            else printf("  %-16s %s (%s%g .. %g)\n", d.name, d.help,
                        d.kind == Kind::Whole ? "whole number, " : "", (double)d.lo, (double)d.hi);
        }
    }
    return 0;
}

// All settings are collected first, applied to the session in memory and saved once. A bad name or
// value ends the command before session_save, so the stored session keeps all its old values.
int cmd_set(const std::vector<std::string>& a) {
    if (wants_help(a)) {
        puts("usage: vexdeck set SESSION [--fx NAME=VALUE]... [--tape NAME=VALUE]...\n\n"
             "Changes effect and tape parameters and saves the session. Per-track\n"
             "tape parameters are named trackN.NAME, e.g. track2.pan=-0.5.\n"
             "`vexdeck info SESSION --params` lists every name and range.");
        return 0;
    }
    size_t i = 0;
    std::string dir = one_session(a, "set", i);
    Session s = session_load(dir);
    // The order of the command line is kept: if a name is given twice, the later value overwrites
    // the earlier one. 'f' and 't' are the kinds set_param expects.
    std::vector<std::pair<char, std::string>> sets;
    for (; i < a.size(); ++i) {
        if ((a[i] == "--fx" || a[i] == "--tape") && i + 1 < a.size()) {
            sets.push_back({a[i] == "--fx" ? 'f' : 't', a[i + 1]});
            ++i;
        } else {
            usage_fail("set: unexpected argument " + a[i]);
        }
    }
    if (sets.empty()) usage_fail("set: nothing to set (try --help)");
    std::string note = apply_params(sets, s.fx, s.tp);
    session_save(s);
    // This counts the settings given, so a name given twice counts as two. A click level that
    // apply_params adds itself is not counted but told in the note.
    int count = (int)sets.size();
    printf("%s: %d parameter%s set\n", dir.c_str(), count, count == 1 ? "" : "s");
    if (!note.empty()) printf("%s\n", note.c_str());
    return 0;
}

// The file is decoded completely and checked before the track is touched, and the session is saved
// last, so a file that is refused leaves the session as it was.
int cmd_load(const std::vector<std::string>& a) {
    if (wants_help(a)) {
        puts("usage: vexdeck load SESSION --track N FILE [--channel left|right|mix]\n\n"
             "Replaces track N (1..4) with the audio file (WAV, FLAC, MP3 or Ogg,\n"
             "mono or stereo, any rate: it is converted to the session's). Stereo\n"
             "files are folded like live input: the mix of both channels (or one).\n"
             "A file longer than the tape is refused. The load can be undone like\n"
             "a take: `vexdeck undo SESSION` brings the track back as it was.");
        return 0;
    }
    size_t i = 0;
    std::string dir = one_session(a, "load", i);
    // 0 stands for "no --track given"; parse_int is asked for 1 to 4, so a given track cannot be
    // mistaken for it.
    int track = 0;
    std::string file, channel = "mix";
    for (; i < a.size(); ++i) {
        if (a[i] == "--track" && i + 1 < a.size()) track = parse_int(a[++i], "--track", 1, 4);
        else if (a[i] == "--channel" && i + 1 < a.size()) channel = a[++i];
        else if (!a[i].empty() && a[i][0] == '-') usage_fail("load: unknown option " + a[i]);
        else if (file.empty()) file = a[i];
        else usage_fail("load: unexpected argument " + a[i]);
    }
    if (!track || file.empty()) usage_fail("load: --track N and FILE are required");
    if (channel != "left" && channel != "right" && channel != "mix")
        usage_fail("--channel: use left, right or mix");
    Session s = session_load(dir);
    const int t = track - 1;
    const int64_t cap = tape_capacity(s.rate);
    // The track at the session's rate, folded to mono, never more than the
    // tape holds: reserving that much costs nothing until it is written.
    std::vector<int16_t> d;
    d.reserve((size_t)cap);
    AudioInfo ai;
    // The callback reads ai.channels, so audio_stream has to fill ai before it delivers the first
    // samples.
    bool longer = audio_stream(file, s.rate, cap, &ai, [&](const float* x, int64_t n) {
        for (int64_t k = 0; k < n; ++k) {
            // The mix is halved so that two full-scale channels cannot exceed full scale: 0.8 and
            // 0.4 give 0.6.
            float v;
            if (ai.channels == 1) v = x[k];
            else if (channel == "left") v = x[2 * k];
            else if (channel == "right") v = x[2 * k + 1];
            else v = (x[2 * k] + x[2 * k + 1]) * 0.5f;
            // The tape's own scale and clamp, as recording stores samples.
            v = std::fmin(std::fmax(v, -0.99997f), 0.99997f);
            // The clamp keeps the cast within int16_t: 0.99997 * 32767 is about 32766.02 and
            // becomes 32766. A NaN leaves fmax as -0.99997.
            d.push_back((int16_t)std::nearbyint(v * 32767.0f));
        }
    });
    // By now d holds the part that fits, but it is dropped: a cut-off file is never put on the
    // track.
    if (longer)
        fail(file + ": it is longer than the tape (" + seconds_str(cap, s.rate) + " per track)");
    if (d.empty()) fail(file + ": the file holds no audio");
    // A load is undone like a take: the track as it was becomes the undo
    // copy (the file it already has), and an earlier take's undo ends.
    TrackAudio old = s.track[t];
    // old has to be taken before this line, which replaces the track. d is moved from here, so the
    // length is read from the track afterwards.
    s.track[t].set(std::move(d));
    // Only track t takes part in this undo. The loop clears all four copies, including t's, so old
    // may be stored only after it.
    for (int i = 0; i < 4; ++i) {
        s.undo_has[i] = i == t;
        s.undo_track[i].clear();
    }
    s.undo_track[t] = old;
    s.undo_state = 1;
    session_save(s);
    std::string len = seconds_str(s.track[t].frames, s.rate);
    if (old.empty())
        printf("%s: %s on track %d (%s); undo takes it off again\n", dir.c_str(), file.c_str(), track,
               len.c_str());
    else
        printf("%s: %s on track %d (%s), replacing %s of earlier material; undo brings that back\n",
               dir.c_str(), file.c_str(), track, len.c_str(), seconds_str(old.frames, s.rate).c_str());
    return 0;
}

#if !defined(__linux__)
// Same signature as the cmd_play of play.cpp, so the table in main can name it on platforms
// without ALSA.
int cmd_play(const std::vector<std::string>&) {
    fail("play: live mode needs the Linux audio backend");
}
#endif

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        main_help();
        // A bare `vexdeck` counts as bad usage and returns 2, while help that was asked for
        // returns 0.
        return args.empty() ? 2 : 0;
    }
    std::string cmd = args[0];
    // With its own name removed, a command finds its first argument at index 0, where one_session
    // starts.
    args.erase(args.begin());
    struct { const char* name; int (*fn)(const std::vector<std::string>&); } cmds[] = {
        {"new", cmd_new},       {"demo", cmd_demo},     {"info", cmd_info},
        {"set", cmd_set},       {"load", cmd_load},     {"record", cmd_record},
        {"undo", cmd_undo},     {"render", cmd_render}, {"play", cmd_play},
        {"devices", cmd_devices},
        {"calibrate", cmd_calibrate},
    };
    // The order of the handlers matters. DeckError carries its own exit status, and bad_alloc
    // derives from std::exception, so it must be caught before it to get the plain message.
    try {
        for (const auto& c : cmds)
            if (cmd == c.name) return c.fn(args);
        // Thrown inside the try, so an unknown command gets the same "vexdeck: " prefix as other
        // errors and exits with 2.
        throw DeckError("unknown command '" + cmd + "' (try vexdeck --help)", 2);
    } catch (const DeckError& e) {
        fprintf(stderr, "vexdeck: %s\n", e.what());
        return e.code;
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "vexdeck: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "vexdeck: %s\n", e.what());
        return 1;
    }
}
