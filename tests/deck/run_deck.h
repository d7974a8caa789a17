// Running the built vexdeck from a test: a scratch folder per test, the
// program's exit status and output, and reading and writing the audio and
// session files it works on. Compiled once (run_deck.cpp) for every deck
// test.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace deckrun {

using ts::slurp;
using ts::spit;

struct Result {
    int code;
    std::string out;
    bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

// The argument quoted for the shell.
std::string quote(const std::string& s);

// Runs vexdeck with args (env: assignments placed before it, e.g.
// "ALSA_CONFIG_PATH=/x"); stdout and stderr together.
Result deck(const std::vector<std::string>& args, const std::string& env = "");

struct Sound {
    int rate = 0, channels = 0, format = 0;
    std::vector<float> f;
    int64_t frames() const { return channels ? (int64_t)f.size() / channels : 0; }
    float peak() const;
};

// Reads a whole file through libsndfile, to its end (compressed formats
// only estimate their length in the header).
Sound read_sound(const std::string& path);
// Every sample of a file as 16-bit values (empty if it cannot be read).
std::vector<int16_t> read16(const std::string& path);

// Writes interleaved 16-bit samples; format is libsndfile's.
void write_wav16(const std::string& path, int rate, int channels, const std::vector<int16_t>& d,
                 int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16);

// The session file of a session folder, parsed.
nlohmann::json session_json(const std::string& dir);
// Track t's samples (0 ... 3) as the session names its file; empty for an
// empty track.
std::vector<int16_t> track(const std::string& dir, int t);

// A scratch folder per test, removed afterwards.
class Scratch : public ts::ScratchTest {
protected:
    Scratch() : ts::ScratchTest("vexdeck") {}
};

}  // namespace deckrun
