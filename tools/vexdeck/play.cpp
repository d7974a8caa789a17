// Live mode: the engine's writer thread plays the session through an ALSA
// device (eng_start), optionally with line input from a capture device
// (eng_cap_open), under a full-screen terminal interface.
#include "deck.h"

#include <curses.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void play_help() {
    puts("usage: vexdeck play SESSION [--device LIST] [--buffer FRAMES]\n"
         "                    [--capture LIST [--format F] [--channel C]]\n"
         "\n"
         "Plays the session live through ALSA with a full-screen interface.\n"
         "\n"
         "  --device LIST    output devices, tried in order, separated by commas\n"
         "                   (default: default,plughw:0,0)\n"
         "  --buffer FRAMES  device buffer (default 1024)\n"
         "  --capture LIST   line input devices, tried in order, separated by commas\n"
         "  --format F       capture format: S16_LE, S24_LE, S32_LE or S24_3LE\n"
         "  --channel C      capture left, right or stereo (default stereo)\n"
         "\n"
         "Keys: p play, space pause, s stop, r record, f / b wind forward / back,\n"
         "l locate to the start, [ ] locate 5 s back / on (while stopped), 1-4 arm,\n"
         "5-8 mute, u undo / redo, k metronome, S save, q quit.\n"
         "Without a usable output device it says so and exits with status 1.");
}

std::string commas_to_lines(std::string s) {
    std::replace(s.begin(), s.end(), ',', '\n');
    return s;
}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The library and libasound report on the standard error stream; on a
// full-screen interface those lines are caught and shown in a log area.
struct ErrCatch {
    int saved = -1, rd = -1;
    std::string partial;
    std::vector<std::string> lines;
    void start() {
        int p[2];
        if (pipe(p) != 0) return;
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(p[1], STDERR_FILENO);
        close(p[1]);
        rd = p[0];
        fcntl(rd, F_SETFL, O_NONBLOCK);
        fcntl(rd, F_SETFD, FD_CLOEXEC);
    }
    void poll() {
        char b[1024];
        ssize_t k;
        while (rd >= 0 && (k = read(rd, b, sizeof b)) > 0) {
            partial.append(b, (size_t)k);
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                lines.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
                if (lines.size() > 50) lines.erase(lines.begin());
            }
        }
    }
    void stop() {
        if (saved < 0) return;
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
};

struct Live {
    Session s;
    Eng* g = nullptr;
    ErrCatch err;
    std::string msg;
    double msg_t = 0;
    bool params_dirty = false, quit_armed = false;
    double saved_ver[4] = {0, 0, 0, 0};
    double saved_undo = 0;
    double st[56];
    float es[12];

    void say(const std::string& m) {
        msg = m;
        msg_t = now_s();
    }
    void refresh_status() {
        tape_status(g, st);
        eng_status(g, es, 12);
    }
    bool dirty() const {
        if (params_dirty || st[20] != saved_undo) return true;
        for (int i = 0; i < 4; ++i)
            if (st[27 + 8 * i] != saved_ver[i]) return true;
        return false;
    }
    void mark_saved() {
        params_dirty = false;
        saved_undo = st[20];
        for (int i = 0; i < 4; ++i) saved_ver[i] = st[27 + 8 * i];
    }
    void set_tp() {
        eng_tape_params(g, s.tp);
        params_dirty = true;
    }
    bool stopped_and_settled() {
        refresh_status();
        bool windows = false;
        for (int i = 0; i < 4; ++i) windows = windows || st[25 + 8 * i] != 0;
        return st[1] == TS_STOP && st[4] == TS_STOP && st[21] == 0 && !windows;
    }
    // Waits until the writer has applied a command that changes the undo
    // state (blocks run all the time, also while stopped).
    bool wait_undo_state(double want) {
        for (int k = 0; k < 200; ++k) {
            refresh_status();
            if (st[20] == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::vector<int16_t> copy_track(int i) {
        refresh_status();
        const int16_t* d = eng_tape_data(g, i);
        int64_t hi = std::min<int64_t>((int64_t)st[24 + 8 * i], eng_tape_max(g));
        return std::vector<int16_t>(d, d + hi);
    }
    void save() {
        // Let the writer apply commands still queued (a key pressed just before).
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        if (!stopped_and_settled()) {
            say("stop the tape before saving");
            return;
        }
        s.head = (int64_t)st[0];
        double u = st[20];
        bool live_take = u != 0 && (u != saved_undo || !s.undo_state ||
                                    (u == 1) != (s.undo_state == 1) || st[27] != saved_ver[0] ||
                                    st[35] != saved_ver[1] || st[43] != saved_ver[2] || st[51] != saved_ver[3]);
        if (live_take) {
            // The engine keeps undo only in memory: fetch both sides of the
            // last take by undoing and redoing it while the tape stands.
            bool in_take[4];
            for (int i = 0; i < 4; ++i) in_take[i] = st[28 + 8 * i] != 0;
            std::vector<int16_t> now[4], other[4];
            for (int i = 0; i < 4; ++i)
                if (in_take[i]) now[i] = copy_track(i);
            double flip = u == 1 ? 2 : 1;
            eng_tape(g, TC_UNDO, 0);
            if (!wait_undo_state(flip)) {
                say("save failed: the engine did not answer the undo request");
                return;
            }
            for (int i = 0; i < 4; ++i)
                if (in_take[i]) other[i] = copy_track(i);
            eng_tape(g, TC_UNDO, 0);
            if (!wait_undo_state(u)) {
                say("save failed: the engine did not answer the redo request");
                return;
            }
            tracks_from_engine(g, s);
            s.undo_state = (int)u;
            for (int i = 0; i < 4; ++i) {
                s.undo_has[i] = in_take[i];
                s.undo_track[i] = in_take[i] ? std::move(other[i]) : std::vector<int16_t>();
            }
        } else {
            tracks_from_engine(g, s);
        }
        try {
            session_save(s);
            refresh_status();
            mark_saved();
            say("saved " + s.dir);
        } catch (const DeckError& e) {
            say(std::string("save failed: ") + e.what());
        }
    }
    void key(int ch) {
        if (ch != 'q') quit_armed = false;
        switch (ch) {
            case 'p': eng_tape(g, TC_PLAY, 0); break;
            case ' ':
                eng_tape(g, st[4] == TS_PLAY ? TC_PAUSE : TC_PLAY, 0);
                break;
            case 's': eng_tape(g, TC_STOP, 0); break;
            case 'r': eng_tape(g, TC_REC, 0); break;
            case 'f': eng_tape(g, TC_FF, 0); break;
            case 'b': eng_tape(g, TC_REW, 0); break;
            case 'l':
            case KEY_HOME:
                if (st[1] != TS_STOP || st[4] != TS_STOP) say("stop the tape to locate");
                eng_tape(g, TC_LOCATE, 0);
                break;
            case '[':
            case ']': {
                if (st[1] != TS_STOP || st[4] != TS_STOP) say("stop the tape to locate");
                int64_t to = (int64_t)st[0] + (ch == '[' ? -5 : 5) * (int64_t)s.rate;
                eng_tape(g, TC_LOCATE, (int)std::max<int64_t>(0, std::min<int64_t>(to, eng_tape_max(g))));
                break;
            }
            case '1': case '2': case '3': case '4': {
                int i = ch - '1';
                s.tp[TP_ARM + i] = s.tp[TP_ARM + i] > 0.5f ? 0.0f : 1.0f;
                set_tp();
                break;
            }
            case '5': case '6': case '7': case '8': {
                int i = ch - '5';
                s.tp[TP_MUTE + i] = s.tp[TP_MUTE + i] > 0.5f ? 0.0f : 1.0f;
                set_tp();
                break;
            }
            case 'k':
                s.tp[TP_MET] = s.tp[TP_MET] >= 0.5f ? 0.0f : 1.0f;
                if (s.tp[TP_MET] >= 0.5f && s.tp[TP_CLICK] <= 0) s.tp[TP_CLICK] = 0.3f;
                set_tp();
                break;
            case 'u':
                if (st[20] == 0) say("nothing to undo");
                else if (st[21] != 0) say("finish the take first (stop)");
                else say(st[20] == 1 ? "undo" : "redo");
                eng_tape(g, TC_UNDO, 0);
                break;
            case 'S': save(); break;
            default: break;
        }
    }
};

void bar(int y, int x, int w, double v) {
    int n = (int)std::lround(std::min(1.0, std::max(0.0, v)) * w);
    mvaddch(y, x, '[');
    for (int i = 0; i < w; ++i) addch(i < n ? (i >= w * 9 / 10 ? '!' : '#') : ' ');
    addch(']');
}

const char* state_name(const double* st) {
    if (st[1] == TS_PLAY) return st[2] != 0 ? "PAUSED" : (st[3] != 0 ? "RECORD" : "PLAY");
    if (st[1] == TS_FF) return "WIND >>";
    if (st[1] == TS_REW) return "WIND <<";
    return "STOP";
}

void draw(Live& L, const std::string& device_hint) {
    const double* st = L.st;
    const float* es = L.es;
    const int rate = L.s.rate;
    erase();
    int W = COLS;
    std::string dev = eng_device(L.g);
    mvprintw(0, 0, "vexdeck  %s  %d Hz  output: %s  buffer %d  period %d  load %3.0f%%",
             L.s.dir.c_str(), rate, dev.empty() ? device_hint.c_str() : dev.c_str(), (int)es[6],
             eng_period(L.g), es[3] * 100.0);
    attron(A_BOLD);
    mvprintw(1, 0, "%-8s", state_name(st));
    attroff(A_BOLD);
    printw("  head %s", seconds_str((int64_t)st[0], rate).c_str());
    if (st[5] != st[2] || st[4] != st[1]) printw("  (changing)");
    printw("  undo: %s", st[20] == 1 ? "take can be undone" : st[20] == 2 ? "take undone (u redoes)" : "-");
    if (L.s.tp[TP_MET] >= 0.5f) printw("  metronome %g bpm", (double)L.s.tp[TP_BPM]);

    // Tracks from their envelope cells over the used part of the tape.
    int64_t used = 0;
    for (int i = 0; i < 4; ++i) used = std::max<int64_t>(used, (int64_t)st[24 + 8 * i]);
    int64_t span = std::max<int64_t>({used, (int64_t)st[0] + 5 * (int64_t)rate, 30 * (int64_t)rate});
    const int lx = 24, ew = std::max(10, W - lx - 14);
    const char* shades = " .:-=+*#%@";
    int64_t cells = eng_tape_cells(L.g);
    int hx = lx + (int)((double)st[0] / span * ew);
    mvprintw(3, 0, "track");
    mvaddch(3, std::min(hx, lx + ew - 1), 'v');
    for (int i = 0; i < 4; ++i) {
        int y = 4 + i;
        bool arm = L.s.tp[TP_ARM + i] > 0.5f, mute = L.s.tp[TP_MUTE + i] > 0.5f;
        mvprintw(y, 0, "%d %s %s %s", i + 1, arm ? "ARM" : "   ", mute ? "MUTE" : "    ",
                 st[25 + 8 * i] != 0 ? "REC" : "   ");
        const uint8_t* env = eng_tape_env(L.g, i);
        move(y, lx);
        for (int x = 0; x < ew; ++x) {
            int64_t c0 = span * x / ew / 2048, c1 = std::max(c0, span * (x + 1) / ew / 2048 - 1);
            int m = 0;
            for (int64_t c = c0; c <= c1 && c < cells; ++c) m = std::max<int>(m, env[c]);
            addch(x == hx - lx ? '|' : shades[std::min(9, (m * 10 + 254) / 256)]);
        }
        bar(y, lx + ew + 1, 8, st[26 + 8 * i]);
    }
    mvprintw(9, 0, "output   L");
    bar(9, 11, 20, es[1]);
    printw("  R");
    bar(9, 36, 20, es[2]);
    printw("  write failures %d", (int)es[5]);
    mvprintw(10, 0, "input    L");
    bar(10, 11, 20, st[7]);
    printw("  R");
    bar(10, 36, 20, st[8]);
    printw("  ring %d/%d  drift %+.0f ppm  underruns %d  dropped %d", (int)st[11], (int)st[14], st[19],
           (int)st[12], (int)st[13]);
    mvprintw(11, 0, "capture  %s", st[9] != 0 ? "open" : "closed");
    if (st[9] != 0) printw("  period %d  reads %d", (int)st[10], (int)st[16]);
    int y = 12;
    std::string oe = eng_error(L.g), ce = eng_cap_error(L.g);
    if (!oe.empty()) mvprintw(y++, 0, "output error: %.*s", W - 15, oe.c_str());
    if (!ce.empty()) mvprintw(y++, 0, "capture error: %.*s", W - 16, ce.c_str());
    L.err.poll();
    int from = std::max<int>(0, (int)L.err.lines.size() - 3);
    for (int k = from; k < (int)L.err.lines.size(); ++k)
        mvprintw(y++, 0, "%.*s", W - 1, L.err.lines[k].c_str());
    if (!L.msg.empty() && now_s() - L.msg_t < 4) mvprintw(LINES - 3, 0, "%.*s", W - 1, L.msg.c_str());
    mvprintw(LINES - 2, 0,
             "p play  space pause  s stop  r record  f/b wind  l start  [ ] -/+5s  1-4 arm  5-8 mute");
    mvprintw(LINES - 1, 0, "u undo  k metronome  S save  q quit%s", L.dirty() ? "   (unsaved changes)" : "");
    refresh();
}

}  // namespace

int cmd_play(const std::vector<std::string>& a) {
    std::string sess, devices = "default,plughw:0,0", capture, format = "S16_LE", channel = "stereo";
    int buffer = 1024;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& x = a[i];
        auto arg = [&]() -> std::string {
            if (i + 1 >= a.size()) usage_fail(x + " needs a value");
            return a[++i];
        };
        if (x == "-h" || x == "--help") { play_help(); return 0; }
        else if (x == "--device") devices = arg();
        else if (x == "--buffer") buffer = parse_int(arg(), x, 64, 65536);
        else if (x == "--capture") capture = arg();
        else if (x == "--format") format = arg();
        else if (x == "--channel") channel = arg();
        else if (!x.empty() && x[0] == '-') usage_fail("play: unknown option " + x);
        else if (sess.empty()) sess = x;
        else usage_fail("play: unexpected argument " + x);
    }
    if (sess.empty()) usage_fail("play: SESSION is required (try --help)");
    if (format != "S16_LE" && format != "S24_LE" && format != "S32_LE" && format != "S24_3LE")
        usage_fail("--format: use S16_LE, S24_LE, S32_LE or S24_3LE");
    int mode = channel == "left" ? 0 : channel == "right" ? 1 : channel == "stereo" ? 2 : -1;
    if (mode < 0) usage_fail("--channel: use left, right or stereo");
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) fail("play: needs a terminal");

    Live L;
    L.s = session_load(sess);
    L.g = engine_for(L.s);
    eng_tape(L.g, TC_LOCATE, (int)L.s.head);
    // From here on the library's and libasound's lines go to the log area.
    L.err.start();
    std::string devs = commas_to_lines(devices);
    if (!eng_start(L.g, devs.c_str(), buffer)) {
        L.err.stop();
        fail("play: cannot start audio output (libasound.so.2 is missing or unusable)");
    }
    bool open = false;
    for (int k = 0; k < 150 && !open; ++k) {
        L.refresh_status();
        open = L.es[8] > 0.5f;
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!open) {
        std::string e = eng_error(L.g);
        L.err.stop();
        fail("play: no usable output device among " + devices + (e.empty() ? "" : " (" + e + ")"));
    }
    if (!capture.empty()) {
        eng_cap_config(L.g, format.c_str(), 0);
        std::string cl = commas_to_lines(capture);
        if (!eng_cap_open(L.g, cl.c_str(), mode)) {
            L.err.stop();
            fail("play: cannot start capture (libasound.so.2 is missing or unusable)");
        }
    }
    L.refresh_status();
    L.mark_saved();

    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    for (;;) {
        int ch;
        bool quit = false;
        L.refresh_status();
        while ((ch = getch()) != ERR) {
            if (ch == 'q') {
                if (!L.dirty() || L.quit_armed) {
                    quit = true;
                    break;
                }
                L.quit_armed = true;
                L.say("unsaved changes: q again quits without saving, S saves");
                continue;
            }
            L.key(ch);
            L.refresh_status();
        }
        if (quit) break;
        draw(L, devices);
        napms(33);
    }
    endwin();
    L.err.stop();
    eng_pause(L.g, 1);   // release the device before the process ends
    return 0;
}
