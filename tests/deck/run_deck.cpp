/*
 * Runs the program through a shell, collects its status and text, and handles the audio and
 * session files around such a run. A test usually writes input with write_wav16, calls deck(),
 * then inspects the outcome with read_sound, read16 or session_json. No state is kept between
 * calls: data passes through files and return values.
 */
#include "run_deck.h"

#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace deckrun {

std::string quote(const std::string& s) {
    std::string q = "'";
    // A single quote closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Result deck(const std::vector<std::string>& args, const std::string& env) {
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
    // -1 cannot be an exit status, so it marks a run that did not start or end normally.
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

float Sound::peak() const {
    float m = 0;
    for (float x : f) m = std::max(m, std::fabs(x));
    return m;
}

Sound read_sound(const std::string& path) {
    Sound w;
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.format = info.format;
    // Room for 4096 frames, 8192 floats in stereo; libsndfile counts frames here, hence the
    // multiplication by channels below.
    std::vector<float> chunk(4096 * (size_t)info.channels);
    sf_count_t got;
    while ((got = sf_readf_float(sf, chunk.data(), 4096)) > 0)
        w.f.insert(w.f.end(), chunk.begin(), chunk.begin() + got * info.channels);
    sf_close(sf);
    return w;
}

std::vector<int16_t> read16(const std::string& path) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return {};
    std::vector<int16_t> d((size_t)(info.frames * info.channels));
    sf_readf_short(sf, d.data(), info.frames);
    sf_close(sf);
    return d;
}

void write_wav16(const std::string& path, int rate, int channels, const std::vector<int16_t>& d,
                 int format) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    // With no handle to ask, nullptr fetches the error of the failed open.
    ASSERT_NE(sf, nullptr) << path << ": " << sf_strerror(nullptr);
    sf_write_short(sf, d.data(), (sf_count_t)d.size());
    sf_close(sf);
}

nlohmann::json session_json(const std::string& dir) {
    return nlohmann::json::parse(slurp(dir + "/session.json"));
}

std::vector<int16_t> track(const std::string& dir, int t) {
    nlohmann::json j = session_json(dir);
    const nlohmann::json& f = j["tracks"][t]["file"];
    if (f.is_null()) return {};
    return read16(dir + "/" + f.get<std::string>());
}

}  // namespace deckrun
