// Fuzz target: the deck's session files. The input becomes a session folder
// (session.json and the track and undo WAVs it may name) that the deck's own
// session reader opens and, when it accepts it, loads into a real engine.
// Every input must end in a clear error or a loaded session that plays.
//
// Input: pieces separated by the marker below. The first is session.json;
// the next four are track1.1.wav .. track4.1.wav, the four after that
// undo1.1.wav .. undo4.1.wav. A missing piece means no such file.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "deck.h"
#include "fuzz_input.h"

namespace {
const char kMarker[] = "\n--file--\n";
const size_t kMarkerLen = sizeof kMarker - 1;
const char* const kNames[] = {"session.json", "track1.1.wav", "track2.1.wav", "track3.1.wav",
                              "track4.1.wav", "undo1.1.wav",  "undo2.1.wav",  "undo3.1.wav",
                              "undo4.1.wav"};
const int kFiles = sizeof kNames / sizeof *kNames;

std::string& folder_name() {
    static std::string dir;
    return dir;
}

void remove_folder() {
    const std::string& dir = folder_name();
    for (int i = 0; i < kFiles; ++i) unlink((dir + "/" + kNames[i]).c_str());
    rmdir(dir.c_str());
}

// A private folder, made once and removed when the process exits.
std::string folder() {
    std::string& dir = folder_name();
    if (dir.empty()) {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vexdeck-fuzz-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir = tmpl;
        std::atexit(remove_folder);
    }
    return dir;
}

void put(const std::string& path, const uint8_t* d, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
    if (n) FUZZ_CHECK(std::fwrite(d, 1, n, f) == n, "short write to %s", path.c_str());
    std::fclose(f);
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string dir = folder();
    for (int i = 0; i < kFiles; ++i) unlink((dir + "/" + kNames[i]).c_str());
    size_t at = 0;
    for (int i = 0; i < kFiles && at <= size; ++i) {
        const uint8_t* end = data + size;
        const uint8_t* m = size - at >= kMarkerLen
                               ? (const uint8_t*)memmem(data + at, size - at, kMarker, kMarkerLen)
                               : nullptr;
        size_t n = (m ? m : end) - (data + at);
        put(dir + "/" + kNames[i], data + at, n);
        if (!m) break;
        at += n + kMarkerLen;
    }
    Session s;
    Eng* g = engine();
    eng_tape_reset(g);
    try {
        s = session_load(dir, Access::Read);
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
        if (!fits) return 0;
        engine_load(g, s);
    } catch (const DeckError& e) {
        FUZZ_CHECK(e.what()[0] != 0, "empty error message");
        if (verbose()) std::fprintf(stderr, "  refused: %s\n", e.what());
        return 0;
    }
    float out[2 * 64];
    eng_render(g, out);
    for (float x : out) FUZZ_CHECK(std::isfinite(x), "render gave %g", (double)x);
    return 0;
}
