// Live mode: the engine's writer thread plays the session through an ALSA
// device (eng_start), optionally with line input from a capture device
// (eng_cap_open), under a full-screen terminal interface.
//
// Three threads of the deck's own: the interface thread reads keys and draws;
// a keeper thread does everything that may wait on the engine (status,
// parameter blocks, saving), so keys are answered whatever the device does;
// a log thread drains the library's and libasound's standard error lines, so
// a thread that prints never waits for the screen.
#include "deck.h"

#include <curses.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void play_help() {
    puts("usage: vexdeck play SESSION [--device NAME]... [--buffer FRAMES]\n"
         "                    [--capture NAME]... [--format F] [--channel C]\n"
         "\n"
         "Plays the session live through ALSA with a full-screen interface.\n"
         "\n"
         "  --device NAME    an output device (e.g. hw:1,0); repeat the option to give\n"
         "                   more, tried in order (default: default, then plughw:0,0)\n"
         "  --buffer FRAMES  device buffer (default 1024)\n"
         "  --capture NAME   a line input device (e.g. hw:1,0); repeat for more, tried\n"
         "                   in order\n"
         "  --format F       capture format: S16_LE, S24_LE, S32_LE or S24_3LE\n"
         "  --channel C      capture left, right or stereo (default stereo)\n"
         "\n"
         "`vexdeck devices` lists the names ALSA knows.\n"
         "Keys: p play, space pause, s stop, r record, f / b wind forward / back,\n"
         "l locate to the start, [ ] locate 5 s back / on (while stopped), 1-4 arm,\n"
         "5-8 mute, u undo / redo, k metronome, S save, ? help, q quit.\n"
         "Without a usable output device it says so and exits with status 1.");
}

// 'a', 'a' and 'b', 'a', 'b' and 'c': names may hold commas, so each is quoted.
std::string device_words(const std::vector<std::string>& names) {
    std::string w;
    for (size_t i = 0; i < names.size(); ++i)
        w += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + ("'" + names[i] + "'");
    return w;
}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The standard error stream goes into a pipe while the screen is up; a
// thread of its own keeps the pipe drained, so no printing thread (the
// capture thread, libasound) ever blocks on it.
struct LogCatch {
    int saved = -1, rd = -1;
    std::thread th;
    std::mutex m;
    std::deque<std::string> lines;   // the latest 50

    void start() {
        int p[2];
        if (pipe(p) != 0) return;
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(p[1], STDERR_FILENO);
        close(p[1]);
        rd = p[0];
        fcntl(rd, F_SETFD, FD_CLOEXEC);
        th = std::thread([this] {
            std::string partial;
            char b[1024];
            ssize_t k;
            // Ends when the last write end (standard error) is closed.
            while ((k = read(rd, b, sizeof b)) != 0) {
                if (k < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                partial.append(b, (size_t)k);
                size_t nl;
                std::lock_guard<std::mutex> lk(m);
                while ((nl = partial.find('\n')) != std::string::npos) {
                    lines.push_back(partial.substr(0, nl));
                    partial.erase(0, nl + 1);
                    if (lines.size() > 50) lines.pop_front();
                }
            }
        });
    }
    std::vector<std::string> last(size_t n) {
        std::lock_guard<std::mutex> lk(m);
        size_t from = lines.size() > n ? lines.size() - n : 0;
        return std::vector<std::string>(lines.begin() + (long)from, lines.end());
    }
    void stop() {
        if (saved < 0) return;
        fflush(stderr);
        dup2(saved, STDERR_FILENO);   // closes the pipe's write end
        close(saved);
        saved = -1;
        if (th.joinable()) th.join();
        close(rd);
        rd = -1;
    }
};

// What the keeper last read from the engine.
struct Snapshot {
    double st[TST_COUNT] = {};
    float es[ST_COUNT] = {};
    double cap[CL_COUNT] = {};
    std::string dev, out_err, cap_err;
    bool running = true;  // the writer rendered blocks within the last 0.3 s
};

// Shared between the interface thread and the keeper; every field under m.
struct Shared {
    std::mutex m;
    Snapshot snap;
    float tp[TP_COUNT];           // the tape parameters the interface wants
    uint64_t tp_gen = 0, saved_tp_gen = 0;
    bool save_req = false, saving = false, stop = false;
    double saved_ver[4] = {0, 0, 0, 0};
    double saved_undo = 0;
    std::string msg;
    double msg_t = 0;

    void say(const std::string& t) {   // with m held
        msg = t;
        msg_t = now_s();
    }
    bool dirty() const {   // with m held
        const double* st = snap.st;
        if (tp_gen != saved_tp_gen || st[TST_UNDO] != saved_undo) return true;
        for (int i = 0; i < 4; ++i)
            if (st[TST_AT(i, TRK_VERSION)] != saved_ver[i]) return true;
        return false;
    }
};

// The transport stands still and no command is about to move it.
bool stopped(const double* st) {
    return st[TST_STATE] == TS_STOP && st[TST_WANT_STATE] == TS_STOP;
}

bool settled(const double* st) {
    bool windows = false;
    for (int i = 0; i < 4; ++i) windows = windows || st[TST_AT(i, TRK_WINDOW)] != 0;
    return stopped(st) && st[TST_TAKE] == 0 && !windows;
}

// The keeper: the only thread of the deck that calls engine functions that
// take the engine lock or wait for the writer.
struct Keeper {
    Session& s;
    Eng* g;
    Shared& sh;
    double st[TST_COUNT];
    float es[ST_COUNT];
    double last_blocks = -1, blocks_t = 0;
    uint64_t applied_gen = 0;

    Keeper(Session& s_, Eng* g_, Shared& sh_) : s(s_), g(g_), sh(sh_) {}

    void read_status() {
        tape_status(g, st);
        eng_status(g, es, ST_COUNT);
        double t = now_s();
        if (es[ST_BLOCKS] != last_blocks) {
            last_blocks = es[ST_BLOCKS];
            blocks_t = t;
        }
    }
    bool running() const { return now_s() - blocks_t < 0.3; }

    void publish() {
        Snapshot n;
        std::copy(st, st + TST_COUNT, n.st);
        std::copy(es, es + ST_COUNT, n.es);
        eng_cap_levels(g, n.cap);
        n.dev = eng_device(g);
        n.out_err = eng_error(g);
        n.cap_err = eng_cap_error(g);
        n.running = running();
        std::lock_guard<std::mutex> lk(sh.m);
        // The held peaks of eng_cap_levels are not shown: keep the format.
        sh.snap = std::move(n);
    }
    void apply_params() {
        float tp[TP_COUNT];
        uint64_t gen;
        {
            std::lock_guard<std::mutex> lk(sh.m);
            gen = sh.tp_gen;
            if (gen == applied_gen) return;
            std::copy(sh.tp, sh.tp + TP_COUNT, tp);
        }
        eng_tape_params(g, tp);
        std::copy(tp, tp + TP_COUNT, s.tp);
        applied_gen = gen;
    }
    void say(const std::string& m) {
        std::lock_guard<std::mutex> lk(sh.m);
        sh.say(m);
    }
    void mark_saved(uint64_t gen) {
        std::lock_guard<std::mutex> lk(sh.m);
        sh.saved_tp_gen = gen;
        sh.saved_undo = st[TST_UNDO];
        for (int i = 0; i < 4; ++i) sh.saved_ver[i] = st[TST_AT(i, TRK_VERSION)];
    }
    // Waits until the writer has applied a command that changes the undo
    // state (blocks run all the time, also while stopped). The exchange
    // itself is spread over blocks: a track's data is final when its
    // version has moved, so the take's tracks are waited for too (a
    // ten-minute take takes seconds of blocks).
    bool wait_undo_state(double want, const bool* in_take) {
        double ver[4];
        for (int i = 0; i < 4; ++i) ver[i] = st[TST_AT(i, TRK_VERSION)];
        for (int k = 0; k < 12000; ++k) {
            read_status();
            bool done = st[TST_UNDO] == want;
            for (int i = 0; i < 4 && done; ++i) done = !in_take[i] || st[TST_AT(i, TRK_VERSION)] != ver[i];
            if (done) return true;
            sleep_ms(5);
        }
        return false;
    }
    // The tracks that changed since the last save become the session's
    // fresh tracks (the others keep their files): borrowed from the tape
    // while it stands still, copied when the writer may go on.
    void changed_tracks(bool copy) {
        read_status();
        double saved[4];
        {
            std::lock_guard<std::mutex> lk(sh.m);
            std::copy(sh.saved_ver, sh.saved_ver + 4, saved);
        }
        for (int i = 0; i < 4; ++i) {
            if (st[TST_AT(i, TRK_VERSION)] == saved[i]) continue;
            if (copy) s.track[i].set(copy_track(i));
            else track_from_engine(g, s, i);
        }
    }
    std::vector<int16_t> copy_track(int i) {
        read_status();
        const int16_t* d = eng_tape_data(g, i);
        int64_t hi = std::min<int64_t>((int64_t)st[TST_AT(i, TRK_LENGTH)], eng_tape_max(g));
        return std::vector<int16_t>(d, d + hi);
    }
    // The last take has not been saved with both of its sides yet.
    bool unsaved_take() {
        double u = st[TST_UNDO];
        std::lock_guard<std::mutex> lk(sh.m);
        bool moved = false;
        for (int i = 0; i < 4; ++i) moved = moved || st[TST_AT(i, TRK_VERSION)] != sh.saved_ver[i];
        return u != 0 && (u != sh.saved_undo || !s.undo_state || (u == 1) != (s.undo_state == 1) || moved);
    }
    void write(uint64_t gen, const std::string& done) {
        try {
            session_save(s);
            read_status();
            mark_saved(gen);
            say(done);
        } catch (const DeckError& e) {
            say(std::string("save failed: ") + e.what());
        }
    }
    // A stopped, settled tape: the tracks and, for the last take, both of
    // its sides (the engine keeps undo only in memory: undo and redo it).
    void save_settled(uint64_t gen) {
        s.head = (int64_t)st[TST_HEAD];
        double u = st[TST_UNDO];
        if (unsaved_take()) {
            bool in_take[4];
            for (int i = 0; i < 4; ++i) in_take[i] = st[TST_AT(i, TRK_UNDOABLE)] != 0;
            std::vector<int16_t> other[4];
            double flip = u == 1 ? 2 : 1;
            eng_tape(g, TC_UNDO, 0);
            if (!wait_undo_state(flip, in_take)) {
                say("save failed: the engine did not answer the undo request");
                return;
            }
            for (int i = 0; i < 4; ++i)
                if (in_take[i]) other[i] = copy_track(i);
            eng_tape(g, TC_UNDO, 0);
            if (!wait_undo_state(u, in_take)) {
                say("save failed: the engine did not answer the redo request");
                return;
            }
            s.undo_state = (int)u;
            for (int i = 0; i < 4; ++i) {
                s.undo_has[i] = in_take[i];
                if (in_take[i]) s.undo_track[i].set(std::move(other[i]));
                else s.undo_track[i].clear();
            }
        }
        changed_tracks(false);
        write(gen, "saved " + s.dir);
    }
    // The writer renders nothing (the device is gone or stuck): the tape
    // stands still, so it is saved as it stands, with the writer held off
    // while the tracks are copied. A take that has not ended, or whose
    // other side cannot be fetched now, is kept without its undo.
    void save_frozen(uint64_t gen) {
        bool held = eng_pause(g, 1) == 1;
        read_status();
        s.head = (int64_t)st[TST_HEAD];
        bool in_take = st[TST_TAKE] != 0;
        for (int i = 0; i < 4; ++i) in_take = in_take || st[TST_AT(i, TRK_WINDOW)] != 0;
        bool drop_undo = in_take || unsaved_take();
        changed_tracks(true);
        if (drop_undo) {
            s.undo_state = 0;
            for (int i = 0; i < 4; ++i) {
                s.undo_has[i] = false;
                s.undo_track[i].clear();
            }
        }
        if (held) eng_pause(g, 0);
        write(gen, "saved " + s.dir + ": the output is not playing, so the tape was saved as it stands" +
                       (drop_undo ? " (the last take cannot be undone)" : ""));
    }
    void save() {
        uint64_t gen;
        {
            std::lock_guard<std::mutex> lk(sh.m);
            gen = sh.tp_gen;
        }
        apply_params();
        // Keys pressed just before (s, then S) apply at the next blocks:
        // wait for two of them, or for the stop to settle, or find that the
        // writer renders nothing.
        read_status();
        const double b0 = es[ST_BLOCKS], until = now_s() + 2;
        for (;;) {
            read_status();
            bool advanced = es[ST_BLOCKS] >= b0 + 2;
            if (settled(st) && advanced) return save_settled(gen);
            if (!running()) return save_frozen(gen);
            if (advanced && st[TST_WANT_STATE] != TS_STOP) return say("stop the tape (s) before saving");
            if (now_s() > until) return say("save: the tape did not come to a stop; try again");
            sleep_ms(10);
        }
    }
    void run() {
        blocks_t = now_s();
        for (;;) {
            bool want_save;
            {
                std::lock_guard<std::mutex> lk(sh.m);
                if (sh.stop) return;
                want_save = sh.save_req;
                sh.save_req = false;
                sh.saving = want_save;
            }
            apply_params();
            read_status();
            publish();
            if (want_save) {
                save();
                read_status();
                publish();
                std::lock_guard<std::mutex> lk(sh.m);
                sh.saving = false;
            }
            sleep_ms(20);
        }
    }
};

// The interface thread's side: keys and drawing, from the latest snapshot.
struct Screen {
    Eng* g;
    Shared& sh;
    const std::string dir;
    const int rate;
    float tp[TP_COUNT];
    bool quit_armed = false, help = false;

    Screen(Eng* g_, Shared& sh_, const Session& s)
        : g(g_), sh(sh_), dir(s.dir), rate(s.rate) {
        std::copy(s.tp, s.tp + TP_COUNT, tp);
    }
    void set_tp() {   // with sh.m held
        std::copy(tp, tp + TP_COUNT, sh.tp);
        ++sh.tp_gen;
    }
    // Returns true when the deck should quit.
    bool key(int ch) {
        std::lock_guard<std::mutex> lk(sh.m);
        const double* st = sh.snap.st;
        if (help) {   // any key closes the help
            help = false;
            return false;
        }
        if (ch != 'q') quit_armed = false;
        switch (ch) {
            case 'q':
                if (sh.saving || sh.save_req) {
                    sh.say("saving: wait a moment, then q");
                    return false;
                }
                if (!sh.dirty() || quit_armed) return true;
                quit_armed = true;
                sh.say("unsaved changes: q again quits without saving, S saves");
                return false;
            case '?': help = true; break;
            case 'p': eng_tape(g, TC_PLAY, 0); break;
            case ' ': eng_tape(g, st[TST_WANT_STATE] == TS_PLAY ? TC_PAUSE : TC_PLAY, 0); break;
            case 's': eng_tape(g, TC_STOP, 0); break;
            case 'r': eng_tape(g, TC_REC, 0); break;
            case 'f': eng_tape(g, TC_FF, 0); break;
            case 'b': eng_tape(g, TC_REW, 0); break;
            case 'l':
            case KEY_HOME:
                if (!stopped(st)) sh.say("stop the tape to locate");
                eng_tape(g, TC_LOCATE, 0);
                break;
            case '[':
            case ']': {
                if (!stopped(st)) sh.say("stop the tape to locate");
                int64_t to = (int64_t)st[TST_HEAD] + (ch == '[' ? -5 : 5) * (int64_t)rate;
                eng_tape(g, TC_LOCATE, (int)std::max<int64_t>(0, std::min<int64_t>(to, eng_tape_max(g))));
                break;
            }
            case '1': case '2': case '3': case '4': {
                int i = ch - '1';
                tp[TP_ARM + i] = tp[TP_ARM + i] > 0.5f ? 0.0f : 1.0f;
                set_tp();
                break;
            }
            case '5': case '6': case '7': case '8': {
                int i = ch - '5';
                tp[TP_MUTE + i] = tp[TP_MUTE + i] > 0.5f ? 0.0f : 1.0f;
                set_tp();
                break;
            }
            case 'k':
                tp[TP_MET] = tp[TP_MET] >= 0.5f ? 0.0f : 1.0f;
                if (tp[TP_MET] >= 0.5f && tp[TP_CLICK] <= 0) {
                    // The engine's click level starts at 0: silent.
                    tp[TP_CLICK] = kMetronomeClick;
                    char b[96];
                    snprintf(b, sizeof b, "metronome on: its click level was 0, now %g",
                             (double)kMetronomeClick);
                    sh.say(b);
                }
                set_tp();
                break;
            case 'u':
                if (st[TST_UNDO] == 0) sh.say("nothing to undo");
                else if (st[TST_TAKE] != 0) sh.say("finish the take first (stop)");
                else sh.say(st[TST_UNDO] == 1 ? "undo" : "redo");
                eng_tape(g, TC_UNDO, 0);
                break;
            case 'S':
                sh.save_req = true;
                sh.say("saving ...");
                break;
            default: break;
        }
        return false;
    }
    void draw(LogCatch& log);
};

void bar(int y, int x, int w, double v) {
    int n = (int)std::lround(std::min(1.0, std::max(0.0, v)) * w);
    mvaddch(y, x, '[');
    for (int i = 0; i < w; ++i) addch(i < n ? (i >= w * 9 / 10 ? '!' : '#') : ' ');
    addch(']');
}

const char* state_name(const double* st) {
    if (st[TST_STATE] == TS_PLAY)
        return st[TST_PAUSED] != 0 ? "PAUSED" : (st[TST_RECORD] != 0 ? "RECORD" : "PLAY");
    if (st[TST_STATE] == TS_FF) return "WIND >>";
    if (st[TST_STATE] == TS_REW) return "WIND <<";
    return "STOP";
}

const char* format_name(double code) {
    switch ((int)code) {
        case 2: return "16-bit";
        case 6: return "24-bit (in 32)";
        case 10: return "32-bit";
        case 32: return "24-bit";
        default: return "?";
    }
}

const char* const kHelp[] = {
    "Keys",
    "  p  play      space  pause / go on      s  stop      r  record on the armed tracks",
    "  f / b  wind forward / back (again: cancel)          l  back to the start",
    "  [ ]  5 s back / on (while stopped)    1-4  arm a track    5-8  mute a track",
    "  u  undo / redo the last take    k  metronome on / off    S  save    q  quit",
    "",
    "What the figures mean",
    "  latency       the output buffer: how long a sound takes to reach the speakers",
    "  CPU           the share of each block's time the engine spends computing it",
    "  dropouts      times the output device ran dry: each is a gap you may hear",
    "  input buffer  line input waiting to be recorded; it stays near its aim",
    "  input clock offset   how much faster (+) or slower (-) the line input's clock",
    "                runs than the output's, in parts per million; the deck follows it",
    "  input gaps    times the input buffer ran empty (the take got silence there)",
    "  input lost    input frames dropped because the input buffer was full",
    "",
    "Any key closes this help.",
};

void Screen::draw(LogCatch& log) {
    Snapshot sn;
    std::string msg;
    double msg_t;
    bool dirty;
    {
        std::lock_guard<std::mutex> lk(sh.m);
        sn = sh.snap;
        msg = sh.msg;
        msg_t = sh.msg_t;
        dirty = sh.dirty();
    }
    const double* st = sn.st;
    const float* es = sn.es;
    erase();
    int W = COLS;
    mvprintw(0, 0, "vexdeck  %s  %d Hz  output: %s  latency %.0f ms  CPU %.0f%%", dir.c_str(), rate,
             sn.dev.c_str(), es[ST_BUFFER] * 1000.0 / rate, es[ST_LOAD] * 100.0);
    attron(A_BOLD);
    mvprintw(1, 0, "%-8s", state_name(st));
    attroff(A_BOLD);
    printw("  head %s", seconds_str((int64_t)st[TST_HEAD], rate).c_str());
    if (st[TST_WANT_PAUSED] != st[TST_PAUSED] || st[TST_WANT_STATE] != st[TST_STATE])
        printw("  (changing)");
    const double u = st[TST_UNDO];
    printw("  undo: %s", u == 1 ? "take can be undone" : u == 2 ? "take undone (u redoes)" : "-");
    if (tp[TP_MET] >= 0.5f) printw("  metronome %g bpm", (double)tp[TP_BPM]);

    // Tracks from their envelope cells over the used part of the tape.
    int64_t used = 0;
    for (int i = 0; i < 4; ++i) used = std::max<int64_t>(used, (int64_t)st[TST_AT(i, TRK_LENGTH)]);
    int64_t span = std::max<int64_t>({used, (int64_t)st[TST_HEAD] + 5 * (int64_t)rate, 30 * (int64_t)rate});
    const int lx = 24, ew = std::max(10, W - lx - 14);
    const char* shades = " .:-=+*#%@";
    int64_t cells = eng_tape_cells(g);
    int hx = lx + (int)((double)st[TST_HEAD] / span * ew);
    mvprintw(3, 0, "track");
    mvaddch(3, std::min(hx, lx + ew - 1), 'v');
    for (int i = 0; i < 4; ++i) {
        int y = 4 + i;
        bool arm = tp[TP_ARM + i] > 0.5f, mute = tp[TP_MUTE + i] > 0.5f;
        mvprintw(y, 0, "%d %s %s %s", i + 1, arm ? "ARM" : "   ", mute ? "MUTE" : "    ",
                 st[TST_AT(i, TRK_WINDOW)] != 0 ? "REC" : "   ");
        // The envelope bytes are read without a lock (a torn cell only
        // shades one column wrongly until the next frame).
        const uint8_t* env = eng_tape_env(g, i);
        move(y, lx);
        for (int x = 0; x < ew; ++x) {
            int64_t c0 = span * x / ew / 2048, c1 = std::max(c0, span * (x + 1) / ew / 2048 - 1);
            int m = 0;
            for (int64_t c = c0; c <= c1 && c < cells; ++c) m = std::max<int>(m, env[c]);
            addch(x == hx - lx ? '|' : shades[std::min(9, (m * 10 + 254) / 256)]);
        }
        bar(y, lx + ew + 1, 8, st[TST_AT(i, TRK_METER)]);
    }
    mvprintw(9, 0, "output   L");
    bar(9, 11, 20, es[ST_PEAK_L]);
    printw("  R");
    bar(9, 36, 20, es[ST_PEAK_R]);
    printw("  dropouts %d", (int)es[ST_UNDERRUNS]);
    if (!sn.running) printw("  (not playing)");
    mvprintw(10, 0, "input    L");
    bar(10, 11, 20, st[TST_IN_L]);
    printw("  R");
    bar(10, 36, 20, st[TST_IN_R]);
    if (st[TST_CAP_OPEN] != 0) {
        const double* cap = sn.cap;
        mvprintw(11, 0, "line in  %s, %d ch, %d Hz, read every %.1f ms", format_name(cap[CL_FORMAT]),
                 (int)cap[CL_CHANNELS], (int)cap[CL_RATE],
                 st[TST_CAP_PERIOD] * 1000.0 / std::max(1.0, cap[CL_RATE]));
        mvprintw(12, 9, "input buffer %.1f ms (aim %.1f ms)  input clock offset %+.0f ppm  input gaps %d  "
                 "input lost %d frames", st[TST_RING_FILL] * 1000.0 / rate,
                 st[TST_RING_TARGET] * 1000.0 / rate, st[TST_DRIFT], (int)st[TST_IN_UNDERRUNS],
                 (int)st[TST_IN_DROPPED]);
    } else {
        mvprintw(11, 0, "line in  not open");
    }
    int y = 13;
    if (!sn.out_err.empty()) mvprintw(y++, 0, "output error: %.*s", W - 15, sn.out_err.c_str());
    if (!sn.cap_err.empty()) mvprintw(y++, 0, "capture error: %.*s", W - 16, sn.cap_err.c_str());
    for (const auto& l : log.last(3)) mvprintw(y++, 0, "%.*s", W - 1, l.c_str());
    if (!msg.empty() && now_s() - msg_t < 4) mvprintw(LINES - 3, 0, "%.*s", W - 1, msg.c_str());
    mvprintw(LINES - 2, 0,
             "p play  space pause  s stop  r record  f/b wind  l start  [ ] -/+5s  1-4 arm  5-8 mute");
    mvprintw(LINES - 1, 0, "u undo  k metronome  S save  ? help  q quit%s", dirty ? "   (unsaved changes)" : "");
    if (help) {
        const int n = (int)(sizeof kHelp / sizeof kHelp[0]);
        int top = std::max(0, (LINES - n - 2) / 2);
        for (int k = -1; k <= n; ++k) {
            move(top + 1 + k, 0);
            clrtoeol();
            if (k >= 0 && k < n) mvprintw(top + 1 + k, 1, "%.*s", W - 2, kHelp[k]);
        }
    }
    refresh();
}

}  // namespace

int cmd_play(const std::vector<std::string>& a) {
    std::string sess, format = "S16_LE", channel = "stereo";
    std::vector<std::string> devices, capture;
    int buffer = 1024;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& x = a[i];
        auto arg = [&]() -> std::string {
            if (i + 1 >= a.size()) usage_fail(x + " needs a value");
            return a[++i];
        };
        if (x == "-h" || x == "--help") { play_help(); return 0; }
        else if (x == "--device") devices.push_back(arg());
        else if (x == "--buffer") buffer = parse_int(arg(), x, 64, 65536);
        else if (x == "--capture") capture.push_back(arg());
        else if (x == "--format") format = arg();
        else if (x == "--channel") channel = arg();
        else if (!x.empty() && x[0] == '-') usage_fail("play: unknown option " + x);
        else if (sess.empty()) sess = x;
        else usage_fail("play: unexpected argument " + x);
    }
    if (sess.empty()) usage_fail("play: SESSION is required (try --help)");
    if (devices.empty()) devices = {"default", "plughw:0,0"};
    const std::string out_list = device_lines(devices, "--device", 255);
    const std::string cap_list = device_lines(capture, "--capture", 511);
    if (format != "S16_LE" && format != "S24_LE" && format != "S32_LE" && format != "S24_3LE")
        usage_fail("--format: use S16_LE, S24_LE, S32_LE or S24_3LE");
    int mode = channel == "left" ? 0 : channel == "right" ? 1 : channel == "stereo" ? 2 : -1;
    if (mode < 0) usage_fail("--channel: use left, right or stereo");
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) fail("play: needs a terminal");

    // Read under a shared lock; a save takes the session again and refuses
    // to overwrite what another command saved in the meantime.
    Session s = session_load(sess, Access::Read);
    Eng* g = engine_for(s);
    session_unlock(s);
    eng_tape(g, TC_LOCATE, (int)s.head);
    // From here on the library's and libasound's lines go to the log area.
    LogCatch log;
    log.start();
    if (!eng_start(g, out_list.c_str(), buffer)) {
        log.stop();
        fail("play: cannot start audio output (libasound.so.2 is missing or unusable)");
    }
    bool open = false;
    for (int k = 0; k < 150 && !open; ++k) {
        float es[ST_COUNT];
        eng_status(g, es, ST_COUNT);
        open = es[ST_OPEN] > 0.5f;
        if (!open) sleep_ms(10);
    }
    if (!open) {
        std::string e = eng_error(g);
        // The writer would go on trying the list (and libasound on
        // complaining) after the terminal has its standard error back.
        eng_pause(g, 1);
        log.stop();
        fail("play: no usable output device among " + device_words(devices) +
             (e.empty() ? "" : " (" + e + ")"));
    }
    if (!capture.empty()) {
        eng_cap_config(g, format.c_str(), 0);
        if (!eng_cap_open(g, cap_list.c_str(), mode)) {
            eng_pause(g, 1);
            log.stop();
            fail("play: cannot start capture (libasound.so.2 is missing or unusable)");
        }
    }

    Shared sh;
    std::copy(s.tp, s.tp + TP_COUNT, sh.tp);
    Keeper keeper(s, g, sh);
    keeper.read_status();
    keeper.publish();
    keeper.mark_saved(0);
    Screen screen(g, sh, s);
    std::thread kt([&keeper] {
        try {
            keeper.run();
        } catch (const std::exception& e) {
            keeper.say(std::string("error: ") + e.what());
        }
    });

    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    timeout(33);
    curs_set(0);
    for (;;) {
        screen.draw(log);
        int ch = getch();
        if (ch != ERR && screen.key(ch)) break;
    }
    endwin();
    {
        std::lock_guard<std::mutex> lk(sh.m);
        sh.stop = true;
    }
    kt.join();
    // Release the devices before the terminal gets its standard error back,
    // so that no retry of theirs prints there.
    if (!capture.empty()) eng_cap_open(g, nullptr, 0);
    eng_pause(g, 1);
    log.stop();
    return 0;
}
