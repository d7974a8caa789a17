// Running the built vexdeck from a test: a scratch folder per test, the
// program's exit status and output, and reading the audio it wrote.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace deckrun {

struct Result {
    int code;
    std::string out;
    bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs vexdeck with args (env: assignments placed before it, e.g.
// "ALSA_CONFIG_PATH=/x"); stdout and stderr together.
inline Result deck(const std::vector<std::string>& args, const std::string& env = "") {
    std::string cmd = env + (env.empty() ? "" : " ") + quote(VEXDECK_BIN);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    Result r{-1, ""};
    if (!p) return r;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, k);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

struct Sound {
    int rate = 0, channels = 0, format = 0;
    std::vector<float> f;
    int64_t frames() const { return channels ? (int64_t)f.size() / channels : 0; }
    float peak() const {
        float m = 0;
        for (float x : f) m = std::max(m, std::fabs(x));
        return m;
    }
};

// Reads a whole file through libsndfile, to its end (compressed formats
// only estimate their length in the header).
inline Sound read_sound(const std::string& path) {
    Sound w;
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.format = info.format;
    std::vector<float> chunk(4096 * (size_t)info.channels);
    sf_count_t got;
    while ((got = sf_readf_float(sf, chunk.data(), 4096)) > 0)
        w.f.insert(w.f.end(), chunk.begin(), chunk.begin() + got * info.channels);
    sf_close(sf);
    return w;
}

inline void write_wav16(const std::string& path, int rate, int channels, const std::vector<int16_t>& d) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr) << path;
    sf_write_short(sf, d.data(), (sf_count_t)d.size());
    sf_close(sf);
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A scratch folder per test, removed afterwards.
class Scratch : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/vexdeck-ux-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + quote(dir);
        if (system(cmd.c_str()) != 0) {}
    }
    std::string p(const std::string& name) const { return dir + "/" + name; }
};

}  // namespace deckrun
