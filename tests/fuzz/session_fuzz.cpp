// Fuzz target: the deck's session files. The input becomes a session folder
// (session.json and the track and undo WAVs it may name) that the deck's own
// session reader opens and, when it accepts it, loads into a real engine and
// saves again. Every input must end in a clear error, or in a session that
// plays, saves, and opens again as it was saved; nothing outside the folder
// may change.
//
// Input: pieces separated by the marker below. The first is session.json;
// the next four are track1.1.wav .. track4.1.wav, the four after that
// undo1.1.wav .. undo4.1.wav. A missing piece means no such file. An
// optional tenth piece says, one byte per name of kNames (session.json
// first, then the WAVs, then names a save writes or once wrote), what is
// there instead of a regular file: a link to a file outside the folder, a
// link to /dev/zero, a dangling link, a FIFO or a folder (libFuzzer's
// inputs are bytes; this is how they describe a folder's entries).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "deck.h"
#include "fuzz_input.h"

namespace {
const char kMarker[] = "\n--file--\n";
const size_t kMarkerLen = sizeof kMarker - 1;
const char* const kNames[] = {"session.json", "track1.1.wav", "track2.1.wav", "track3.1.wav",
                              "track4.1.wav", "undo1.1.wav",  "undo2.1.wav",  "undo3.1.wav",
                              "undo4.1.wav",  ".session.json.tmp", ".track1.2.wav.tmp",
                              "track1.2.wav", "undo1.2.wav"};
const int kPieces = 9;   // names with content from the input
const int kNamesCount = sizeof kNames / sizeof *kNames;
const char kOutside[] = "outside: never to be changed\n";

std::string& base_name() {
    static std::string dir;
    return dir;
}

// Empties the session folder: files, links, FIFOs and the (empty) folders
// a previous input planted or a save wrote.
void clear_folder(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = dir + "/" + n;
            if (unlink(p.c_str()) != 0) rmdir(p.c_str());
        }
        closedir(d);
    }
}

void remove_all() {
    const std::string& b = base_name();
    clear_folder(b + "/s");
    rmdir((b + "/s").c_str());
    unlink((b + "/outside.txt").c_str());
    rmdir(b.c_str());
}

// A private folder, made once and removed when the process exits: the
// session folder s and, beside it, a file that links may point at.
std::string base() {
    std::string& dir = base_name();
    if (dir.empty()) {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vexdeck-fuzz-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = tmpl;
        FUZZ_CHECK(mkdir((dir + "/s").c_str(), 0700) == 0, "mkdir");
        std::atexit(remove_all);
    }
    FILE* f = std::fopen((dir + "/outside.txt").c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write outside.txt");
    std::fputs(kOutside, f);
    std::fclose(f);
    return dir;
}

void put(const std::string& path, const uint8_t* d, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
    if (n) FUZZ_CHECK(std::fwrite(d, 1, n, f) == n, "short write to %s", path.c_str());
    std::fclose(f);
}

std::string slurp(const std::string& path) {
    std::string t;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char b[256];
        size_t k;
        while ((k = std::fread(b, 1, sizeof b, f)) > 0) t.append(b, k);
        std::fclose(f);
    }
    return t;
}

bool verbose() {
    static const bool v = getenv("VEXDSP_FUZZ_VERBOSE") != nullptr;
    return v;
}

// A small engine, made once: the session's own rate only matters to the
// reader, and a low rate keeps the tape (and each load) cheap.
Eng* engine() {
    static Eng* g = eng_create(8000, 64);
    FUZZ_CHECK(g != nullptr, "eng_create");
    return g;
}

bool same_session(const Session& a, const Session& b) {
    if (a.rate != b.rate || a.head != b.head || a.undo_state != b.undo_state) return false;
    for (int i = 0; i < P_COUNT; ++i)
        if (!(a.fx[i] == b.fx[i] || (a.fx[i] != a.fx[i] && b.fx[i] != b.fx[i]))) return false;
    for (int i = 0; i < TP_COUNT; ++i)
        if (!(a.tp[i] == b.tp[i] || (a.tp[i] != a.tp[i] && b.tp[i] != b.tp[i]))) return false;
    for (int t = 0; t < 4; ++t)
        if (a.track[t].frames != b.track[t].frames || a.undo_has[t] != b.undo_has[t] ||
            (a.undo_has[t] && a.undo_track[t].frames != b.undo_track[t].frames))
            return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string b = base(), dir = b + "/s";
    clear_folder(dir);
    // The pieces: file contents, then what kind of entry each name is.
    const uint8_t* piece[kPieces + 1] = {};
    size_t len[kPieces + 1] = {};
    bool have[kPieces + 1] = {};
    size_t at = 0;
    for (int i = 0; i <= kPieces && at <= size; ++i) {
        const uint8_t* end = data + size;
        const uint8_t* m = size - at >= kMarkerLen
                               ? (const uint8_t*)memmem(data + at, size - at, kMarker, kMarkerLen)
                               : nullptr;
        size_t n = (m ? m : end) - (data + at);
        piece[i] = data + at;
        len[i] = n;
        have[i] = true;
        if (!m) break;
        at += n + kMarkerLen;
    }
    for (int i = 0; i < kNamesCount; ++i) {
        std::string p = dir + "/" + kNames[i];
        int kind = have[kPieces] && (size_t)i < len[kPieces] ? piece[kPieces][i] % 8 : 0;
        switch (kind) {
            case 1: FUZZ_CHECK(symlink("../outside.txt", p.c_str()) == 0, "symlink"); break;
            case 2: FUZZ_CHECK(symlink("/dev/zero", p.c_str()) == 0, "symlink"); break;
            case 3: FUZZ_CHECK(symlink("../no-such-file", p.c_str()) == 0, "symlink"); break;
            case 4: FUZZ_CHECK(mkfifo(p.c_str(), 0600) == 0, "mkfifo"); break;
            case 5: FUZZ_CHECK(mkdir(p.c_str(), 0700) == 0, "mkdir"); break;
            default:
                if (i < kPieces && have[i]) put(p, piece[i], len[i]);
                break;
        }
    }
    Session s;
    Eng* g = engine();
    eng_tape_reset(g);
    bool opened = false;
    try {
        s = session_load(dir, Access::Change);
        opened = true;
        if (verbose()) std::fprintf(stderr, "  opened: %d Hz, tracks %lld %lld %lld %lld\n", s.rate,
                                    (long long)s.track[0].frames, (long long)s.track[1].frames,
                                    (long long)s.track[2].frames, (long long)s.track[3].frames);
        FUZZ_CHECK(s.rate >= 8000 && s.rate <= 192000, "rate %d", s.rate);
        FUZZ_CHECK(s.head >= 0 && s.head <= tape_capacity(s.rate), "head %lld", (long long)s.head);
        for (int t = 0; t < 4; ++t)
            FUZZ_CHECK(s.track[t].frames <= tape_capacity(s.rate), "track %d", t);
        // The tracks go into the engine's tape as the deck loads them; the
        // small engine's tape is shorter than most sessions' tapes.
        bool fits = true;
        for (int t = 0; t < 4; ++t) fits = fits && s.track[t].frames <= eng_tape_max(g);
        if (fits) {
            engine_load(g, s);
            float out[2 * 64];
            eng_render(g, out);
            for (float x : out) FUZZ_CHECK(std::isfinite(x), "render gave %g", (double)x);
        }
        // A change saved as `set` saves it: it must open again, the same.
        s.fx[P_MASTER] = 0.5f;
        session_save(s);
        session_unlock(s);   // a lock is held per open folder, even within one process
        Session again = session_load(dir, Access::Read);
        FUZZ_CHECK(same_session(s, again), "the saved session reads back differently");
    } catch (const DeckError& e) {
        FUZZ_CHECK(e.what()[0] != 0, "empty error message");
        // Once a session opened, only the disk may refuse its save.
        FUZZ_CHECK(!opened || strstr(e.what(), "cannot save") || strstr(e.what(), "cannot read") ||
                       strstr(e.what(), "damaged or truncated"),
                   "an opened session failed: %s", e.what());
        if (verbose()) std::fprintf(stderr, "  refused: %s\n", e.what());
    }
    FUZZ_CHECK(slurp(b + "/outside.txt") == kOutside, "a file outside the session changed");
    return 0;
}
