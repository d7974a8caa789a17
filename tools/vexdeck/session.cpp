// Sessions on disk: a folder with session.json (rate, head, parameters by
// name, track files, undo state, format version) and one 16-bit mono WAV
// per non-empty track. Saving never overwrites a file the current
// session.json refers to: new audio files get a new generation number, the
// text file is replaced by an atomic rename, and only then are the old
// files removed. A crash or a full disk leaves the previous session intact.
#include "deck.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::ordered_json;

static const char* kFormat = "vexdeck-session";
static const int kVersion = 1;

Session::Session() {
    fx_defaults(fx);
    tape_defaults(tp);
}

int64_t tape_capacity(int rate) { return (int64_t)rate * 600; }

static std::string join(const std::string& dir, const std::string& f) { return dir + "/" + f; }

bool session_exists(const std::string& dir) {
    struct stat st;
    return stat(join(dir, "session.json").c_str(), &st) == 0;
}

static const json& need(const json& j, const char* key, const std::string& where) {
    if (!j.is_object() || !j.contains(key)) fail(where + ": '" + key + "' is missing");
    return j.at(key);
}

static double number(const json& j, const std::string& where) {
    if (!j.is_number()) fail(where + " is not a number");
    return j.get<double>();
}

static void read_block(const json& j, const std::vector<ParamDef>& defs, float* p,
                       const std::string& where, int offset = 0) {
    if (!j.is_object()) fail(where + " is not an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const ParamDef* d = nullptr;
        for (const auto& x : defs)
            if (it.key() == x.name) d = &x;
        if (!d) {
            if (where.find("tracks") != std::string::npos &&
                (it.key() == "file" || it.key() == "frames"))
                continue;
            fail(where + ": unknown parameter '" + it.key() + "'");
        }
        p[d->index + offset] = check_value(*d, number(it.value(), where + "." + it.key()), where);
    }
}

// The JSON library recurses once per nesting level while it builds and
// copies values, so a file of a few million brackets would overflow the
// stack. A session nests four levels; anything far deeper is not one.
static bool nested_too_deep(const std::string& t, int limit) {
    int depth = 0;
    bool in_str = false, esc = false;
    for (char c : t) {
        if (in_str) {
            if (esc) esc = false;
            else if (c == '\\') esc = true;
            else if (c == '"') in_str = false;
        } else if (c == '"') {
            in_str = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

Session session_load(const std::string& dir) {
    std::string path = join(dir, "session.json");
    std::ifstream in(path);
    if (!in) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) fail(dir + ": no such session");
        fail(dir + ": not a session (no session.json)");
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (nested_too_deep(ss.str(), 64)) fail(path + ": not a vexdeck session (nested too deeply)");
    json j = json::parse(ss.str(), nullptr, false);
    if (j.is_discarded()) fail(path + ": not valid JSON");
    if (!j.is_object() || !j.contains("format") || !j["format"].is_string() ||
        j["format"].get<std::string>() != kFormat)
        fail(path + ": not a vexdeck session");
    const json& ver = need(j, "version", path);
    if (!ver.is_number_integer() || ver.get<long long>() != kVersion)
        fail(path + ": session format version " + ver.dump() + " is not supported (this vexdeck reads version " +
             std::to_string(kVersion) + ")");
    Session s;
    s.dir = dir;
    double rate = number(need(j, "rate", path), path + ": rate");
    if (rate != std::floor(rate) || rate < 8000 || rate > 192000)
        fail(path + ": rate " + need(j, "rate", path).dump() + " is not usable (8000 .. 192000 Hz)");
    s.rate = (int)rate;
    double head = number(need(j, "head", path), path + ": head");
    if (head != std::floor(head) || head < 0 || head > (double)tape_capacity(s.rate))
        fail(path + ": head " + need(j, "head", path).dump() + " is off the tape");
    s.head = (int64_t)head;
    if (j.contains("generation")) {
        // Names the audio files; the next save counts on from here.
        const json& g = j["generation"];
        if (!g.is_number_integer() || g.get<long long>() < 0 || g.get<long long>() > 1000000000)
            fail(path + ": generation " + g.dump() + " is not a whole number in 0 .. 1000000000");
        s.generation = g.get<int>();
    }
    read_block(need(j, "fx", path), fx_params(), s.fx, path + ": fx");
    read_block(need(j, "tape", path), tape_params(), s.tp, path + ": tape");
    const json& tr = need(j, "tracks", path);
    if (!tr.is_array() || tr.size() != 4) fail(path + ": 'tracks' must list four tracks");
    for (int t = 0; t < 4; ++t) {
        std::string where = path + ": tracks[" + std::to_string(t) + "]";
        read_block(tr[t], track_params(), s.tp, where, t);
        double frames = number(need(tr[t], "frames", where), where + ".frames");
        if (frames != std::floor(frames) || frames < 0 || frames > (double)tape_capacity(s.rate))
            fail(where + ": frames " + tr[t]["frames"].dump() + " is not a length on this tape");
        std::string what = "track " + std::to_string(t + 1);
        if (frames > 0) {
            const json& f = need(tr[t], "file", where);
            if (!f.is_string() || f.get<std::string>().find('/') != std::string::npos)
                fail(where + ": bad file name");
            s.track[t] = track_read(join(dir, f.get<std::string>()), s.rate, what);
            if ((double)s.track[t].size() != frames)
                fail(what + ": " + f.get<std::string>() + " holds " + std::to_string(s.track[t].size()) +
                     " frames, session.json says " + tr[t]["frames"].dump());
        }
    }
    if (j.contains("undo")) {
        const json& u = j["undo"];
        std::string where = path + ": undo";
        if (!u.is_object()) fail(where + " is not an object");
        const json& sj = need(u, "state", where);
        std::string st = sj.is_string() ? sj.get<std::string>() : sj.dump();
        if (st == "undoable") s.undo_state = 1;
        else if (st == "undone") s.undo_state = 2;
        else fail(where + ": unknown state '" + st + "'");
        const json& ut = need(u, "tracks", where);
        if (!ut.is_object()) fail(where + ".tracks is not an object");
        for (auto it = ut.begin(); it != ut.end(); ++it) {
            int t = atoi(it.key().c_str()) - 1;
            if (t < 0 || t > 3 || it.key().size() != 1) fail(where + ": bad track '" + it.key() + "'");
            const json& f = need(it.value(), "file", where);
            double frames = number(need(it.value(), "frames", where), where + ".frames");
            s.undo_has[t] = true;
            if (frames > 0) {
                if (!f.is_string() || f.get<std::string>().find('/') != std::string::npos)
                    fail(where + ": bad file name");
                s.undo_track[t] = track_read(join(dir, f.get<std::string>()), s.rate,
                                             "undo of track " + it.key());
                if ((double)s.undo_track[t].size() != frames)
                    fail(where + ": " + f.get<std::string>() + " disagrees with session.json");
            }
        }
    }
    return s;
}

// ---- atomic save -----------------------------------------------------------

namespace {
struct Saver {
    std::string dir;
    std::vector<std::string> written;   // new files, removed again on failure
    std::string tmp;

    [[noreturn]] void abort_save(const std::string& why) {
        if (!tmp.empty()) unlink(tmp.c_str());
        for (const auto& f : written) unlink(join(dir, f).c_str());
        fail("cannot save " + dir + ": " + why + " (the previous session is kept)");
    }

    // Writes a file through a temporary name in the same folder, flushes it
    // to the disk and renames it into place.
    template <class Fn>
    void put(const std::string& name, Fn write_fd) {
        tmp = join(dir, "." + name + ".tmp");
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) abort_save(tmp + ": " + strerror(errno));
        errno = 0;
        std::string err = write_fd(fd);
        if (err.empty() && fsync(fd) != 0) err = strerror(errno);
        if (close(fd) != 0 && err.empty()) err = strerror(errno);
        if (!err.empty()) abort_save(name + ": " + err);
        if (rename(tmp.c_str(), join(dir, name).c_str()) != 0) abort_save(name + ": " + strerror(errno));
        tmp.clear();
        written.push_back(name);
    }
};

std::string write_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return strerror(errno);
        }
        if (w == 0) return "short write";
        off += (size_t)w;
    }
    return "";
}

std::string track_write_checked(int fd, const std::vector<int16_t>& d, int rate) {
    std::string e = track_write_fd(fd, d, rate);
    if (!e.empty()) return e;
    // libsndfile rewrites the header on close; make sure all of it landed.
    struct stat st;
    if (fstat(fd, &st) != 0) return strerror(errno);
    if (st.st_size < (off_t)(44 + 2 * d.size())) return "No space left on device (file incomplete)";
    return "";
}

// trackN.G.wav or undoN.G.wav: the names this program gives audio files.
bool is_session_audio(const std::string& n) {
    size_t p = n.rfind("track", 0) == 0 ? 5 : n.rfind("undo", 0) == 0 ? 4 : 0;
    if (!p || n.size() < p + 7 || n[p] < '1' || n[p] > '4' || n[p + 1] != '.') return false;
    if (n.compare(n.size() - 4, 4, ".wav") != 0) return false;
    size_t digits = n.size() - 4 - (p + 2);
    if (digits == 0) return false;
    for (size_t i = p + 2; i < n.size() - 4; ++i)
        if (!isdigit((unsigned char)n[i])) return false;
    return true;
}

// The shortest decimal that reads back as the same float: 0.35, not
// 0.3499999940395355, and still exact.
double short_decimal(float f) {
    char b[32];
    for (int prec = 1; prec <= 9; ++prec) {
        snprintf(b, sizeof b, "%.*g", prec, (double)f);
        double v = strtod(b, nullptr);
        if ((float)v == f) return v;
    }
    return (double)f;
}

json block_json(const std::vector<ParamDef>& defs, const float* p, int offset = 0) {
    json j = json::object();
    for (const auto& d : defs) j[d.name] = short_decimal(p[d.index + offset]);
    return j;
}
}  // namespace

void session_save(Session& s) {
    struct stat st;
    if (stat(s.dir.c_str(), &st) != 0) {
        if (mkdir(s.dir.c_str(), 0755) != 0) fail("cannot create " + s.dir + ": " + strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        fail(s.dir + " exists and is not a folder");
    }
    int gen = s.generation + 1;
    Saver sv;
    sv.dir = s.dir;
    json j;
    j["format"] = kFormat;
    j["version"] = kVersion;
    j["generation"] = gen;
    j["rate"] = s.rate;
    j["head"] = s.head;
    j["fx"] = block_json(fx_params(), s.fx);
    j["tape"] = block_json(tape_params(), s.tp);
    json tracks = json::array();
    for (int t = 0; t < 4; ++t) {
        json tj = block_json(track_params(), s.tp, t);
        tj["frames"] = s.track[t].size();
        if (!s.track[t].empty()) {
            std::string name = "track" + std::to_string(t + 1) + "." + std::to_string(gen) + ".wav";
            sv.put(name, [&](int fd) { return track_write_checked(fd, s.track[t], s.rate); });
            tj["file"] = name;
        } else {
            tj["file"] = nullptr;
        }
        tracks.push_back(tj);
    }
    j["tracks"] = tracks;
    if (s.undo_state) {
        json u;
        u["state"] = s.undo_state == 1 ? "undoable" : "undone";
        json ut = json::object();
        for (int t = 0; t < 4; ++t) {
            if (!s.undo_has[t]) continue;
            json e;
            e["frames"] = s.undo_track[t].size();
            e["file"] = nullptr;
            if (!s.undo_track[t].empty()) {
                std::string name = "undo" + std::to_string(t + 1) + "." + std::to_string(gen) + ".wav";
                sv.put(name, [&](int fd) { return track_write_checked(fd, s.undo_track[t], s.rate); });
                e["file"] = name;
            }
            ut[std::to_string(t + 1)] = e;
        }
        u["tracks"] = ut;
        j["undo"] = u;
    }
    std::string text = j.dump(2) + "\n";
    sv.put("session.json", [&](int fd) { return write_all(fd, text); });
    // session.json now names the new files: it must not be removed on error.
    sv.written.pop_back();
    int dfd = open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);   // make the renames durable
        close(dfd);
    }
    s.generation = gen;
    // Remove what the new session.json no longer refers to.
    std::set<std::string> keep(sv.written.begin(), sv.written.end());
    if (DIR* d = opendir(s.dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            bool ours = is_session_audio(n);
            bool stale_tmp = n.size() > 5 && n[0] == '.' && n.compare(n.size() - 4, 4, ".tmp") == 0 &&
                             (is_session_audio(n.substr(1, n.size() - 5)) ||
                              n == ".session.json.tmp");
            if ((ours && !keep.count(n)) || stale_tmp) unlinkat(dirfd(d), n.c_str(), 0);
        }
        closedir(d);
    }
}
