// Sessions on disk: a folder with session.json (rate, head, parameters by
// name, track files, undo state, format version) and one 16-bit mono WAV
// per non-empty track or undo copy.
//
// Session folders are passed around, so they are read as a stranger's:
// every file is opened relative to the folder's descriptor, never through
// a link, and only when it is a regular file; session.json is bounded in
// size before it is parsed; track files are checked against session.json
// before a sample is read, and samples go only into memory of the tape's
// size.
//
// Saving never overwrites a file the current session.json names: new audio
// files get names no entry in the folder has (created exclusively, without
// following links), the text file is replaced by an atomic rename, and only
// then are the files the previous session.json named, and the new one does
// not, removed. A crash or a full disk leaves the previous session intact.
// An advisory lock on the folder keeps two commands from saving at once.
#include "deck.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using json = nlohmann::ordered_json;

static const char* kFormat = "vexdeck-session";
static const int kVersion = 1;
// A real session.json is a few kilobytes.
static const off_t kMaxJson = 1 << 20;
// Generations count 1, 2, ... and wrap round after this one; the reader
// accepts 0 .. this, so every save gives a session that opens.
static const int kMaxGeneration = 1000000000;
// A second command waits this many times 20 ms for the lock.
static const int kLockTries = 150;

struct SessionFolder {
    std::string dir;
    int fd = -1;
    int lock = 0;   // 0, LOCK_SH or LOCK_EX
    // session.json as this process last read or wrote it, and the files it
    // names: what the next save may remove.
    bool have_json = false;
    struct stat json_st {};
    std::set<std::string> names;
    ~SessionFolder() {
        if (fd >= 0) close(fd);
    }
};

Session::Session() {
    fx_defaults(fx);
    tape_defaults(tp);
}

void TrackAudio::set(std::vector<int16_t> d) {
    file.clear();
    frames = (int64_t)d.size();
    own = std::move(d);
    ext = nullptr;
    fresh = frames > 0;
}

void TrackAudio::borrow(const int16_t* d, int64_t n) {
    file.clear();
    std::vector<int16_t>().swap(own);
    ext = n > 0 ? d : nullptr;
    frames = n > 0 ? n : 0;
    fresh = frames > 0;
}

void TrackAudio::clear() { set({}); }

int64_t tape_capacity(int rate) { return (int64_t)rate * 600; }

namespace {

std::string path_of(const SessionFolder& f, const std::string& name) { return f.dir + "/" + name; }

const char* kind_of(mode_t m) {
    if (S_ISLNK(m)) return "a symbolic link";
    if (S_ISDIR(m)) return "a folder";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISCHR(m) || S_ISBLK(m)) return "a device file";
    if (S_ISSOCK(m)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void refuse_entry(const SessionFolder& f, const std::string& name, mode_t m) {
    fail(path_of(f, name) + " is " + kind_of(m) +
         "; vexdeck uses only regular files in a session folder (nothing was changed)");
}

// trackN.G.wav or undoN.G.wav: the names this program gives audio files.
bool is_session_audio(const std::string& n) {
    size_t p = n.rfind("track", 0) == 0 ? 5 : n.rfind("undo", 0) == 0 ? 4 : 0;
    if (!p || n.size() < p + 7 || n[p] < '1' || n[p] > '4' || n[p + 1] != '.') return false;
    if (n.compare(n.size() - 4, 4, ".wav") != 0) return false;
    size_t digits = n.size() - 4 - (p + 2);
    if (digits == 0 || digits > 10) return false;
    for (size_t i = p + 2; i < n.size() - 4; ++i)
        if (!isdigit((unsigned char)n[i])) return false;
    return true;
}

// Every name this program reads or writes in a session folder, and the
// temporary names it uses or once used while saving.
bool is_deck_name(const std::string& n) {
    if (n == "session.json" || is_session_audio(n)) return true;
    if (n.size() < 2 || n[0] != '.') return false;
    std::string r = n.substr(1);
    return r.rfind("session.json", 0) == 0 ||
           ((r.rfind("track", 0) == 0 || r.rfind("undo", 0) == 0) && r.find(".wav") != std::string::npos);
}

// Opens a file of the folder for reading: never through a link, never
// blocking on a FIFO, and only when it is a regular file.
int open_member(const SessionFolder& f, const std::string& name, struct stat* st) {
    int fd = openat(f.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        struct stat lst;
        if ((e == ELOOP || e == ENXIO || e == EACCES) &&
            fstatat(f.fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(lst.st_mode))
            refuse_entry(f, name, lst.st_mode);
        errno = e;
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        mode_t m = st->st_mode;
        close(fd);
        refuse_entry(f, name, m);
    }
    return fd;
}

// Refuses a folder in which a name the deck reads or writes is anything but
// a regular file: a link could lead a read or a write outside the folder,
// a FIFO or device could block or never end.
void check_entries(const SessionFolder& f) {
    int dfd = openat(f.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0) close(dfd);
        fail(f.dir + ": cannot list the folder (" + strerror(errno) + ")");
    }
    std::string bad;
    mode_t bad_mode = 0;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (!is_deck_name(n)) continue;
        struct stat st;
        if (fstatat(f.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && (bad.empty() || n < bad)) {
            bad = n;
            bad_mode = st.st_mode;
        }
    }
    closedir(d);
    if (!bad.empty()) refuse_entry(f, bad, bad_mode);
}

// The process that holds a lock on the folder, from /proc/locks, for the
// message a waiting command gives up with.
std::string lock_holder(const SessionFolder& f) {
    struct stat st;
    if (fstat(f.fd, &st) != 0) return "";
    char want[64];
    snprintf(want, sizeof want, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             (unsigned long long)st.st_ino);
    FILE* pl = fopen("/proc/locks", "re");
    if (!pl) return "";
    char line[256];
    long pid = 0;
    while (!pid && fgets(line, sizeof line, pl)) {
        if (strstr(line, "->") || !strstr(line, "FLOCK")) continue;   // waiters, other kinds
        char id[32], kind[32], adv[32], mode[32], dev[64];
        long p;
        if (sscanf(line, "%31s %31s %31s %31s %ld %63s", id, kind, adv, mode, &p, dev) == 6 &&
            strcmp(dev, want) == 0 && p != getpid())
            pid = p;
    }
    fclose(pl);
    if (!pid) return "";
    std::string who;
    std::string cp = "/proc/" + std::to_string(pid) + "/cmdline";
    if (FILE* c = fopen(cp.c_str(), "re")) {
        char b[512];
        size_t k = fread(b, 1, sizeof b - 1, c);
        fclose(c);
        b[k] = 0;
        // The program's base name and its command word, printable only.
        std::string a0 = b, a1 = strlen(b) + 1 < k ? b + strlen(b) + 1 : "";
        a0 = a0.substr(a0.rfind('/') == std::string::npos ? 0 : a0.rfind('/') + 1);
        who = a0 + (a1.empty() || a1[0] == '-' ? "" : " " + a1);
        for (char& ch : who)
            if ((unsigned char)ch < 32 || (unsigned char)ch > 126) ch = '?';
        if (who.size() > 60) who.resize(60);
    }
    return (who.empty() ? "process" : who) + " (pid " + std::to_string(pid) + ")";
}

void take_lock(SessionFolder& f, int how) {
    // Changing a held lock first drops it (flock converts in two steps).
    if (f.lock && f.lock != how) f.lock = 0;
    for (int i = 0;; ++i) {
        if (flock(f.fd, how | LOCK_NB) == 0) {
            f.lock = how;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) fail(f.dir + ": cannot lock the session (" + strerror(errno) + ")");
        if (i >= kLockTries) {
            std::string who = lock_holder(f);
            fail(f.dir + " is in use by " + (who.empty() ? "another vexdeck command" : who) +
                 "; try again when it has finished");
        }
        usleep(20000);
    }
}

std::shared_ptr<SessionFolder> open_folder(const std::string& dir) {
    auto f = std::make_shared<SessionFolder>();
    f->dir = dir;
    f->fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f->fd < 0) {
        if (errno == ENOENT) fail(dir + ": no such session");
        if (errno == ENOTDIR) fail(dir + ": not a session (not a folder)");
        fail(dir + ": cannot open (" + strerror(errno) + ")");
    }
    return f;
}

// session.json's text, bounded in size, and the file's identity.
std::string read_json(const SessionFolder& f, struct stat* st) {
    int fd = open_member(f, "session.json", st);
    if (fd < 0) {
        if (errno == ENOENT) fail(f.dir + ": not a session (no session.json)");
        fail(path_of(f, "session.json") + ": cannot read (" + strerror(errno) + ")");
    }
    if (st->st_size > kMaxJson) {
        close(fd);
        fail(path_of(f, "session.json") + ": " + std::to_string((long long)st->st_size) +
             " bytes is far too large for a session");
    }
    std::string t((size_t)kMaxJson + 1, '\0');
    size_t got = 0;
    while (got < t.size()) {
        ssize_t k = read(fd, &t[got], t.size() - got);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) {
            int e = errno;
            close(fd);
            fail(path_of(f, "session.json") + ": cannot read (" + strerror(e) + ")");
        }
        if (k == 0) break;
        got += (size_t)k;
    }
    close(fd);
    if (got > (size_t)kMaxJson) fail(path_of(f, "session.json") + ": far too large for a session");
    t.resize(got);
    return t;
}

const json& need(const json& j, const char* key, const std::string& where) {
    if (!j.is_object() || !j.contains(key)) fail(where + ": '" + key + "' is missing");
    return j.at(key);
}

double number(const json& j, const std::string& where) {
    if (!j.is_number()) fail(where + " is not a number");
    return j.get<double>();
}

void read_block(const json& j, const std::vector<ParamDef>& defs, float* p, const std::string& where,
                int offset = 0) {
    if (!j.is_object()) fail(where + " is not an object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const ParamDef* d = nullptr;
        for (const auto& x : defs)
            if (it.key() == x.name) d = &x;
        if (!d) {
            if (where.find("tracks") != std::string::npos && (it.key() == "file" || it.key() == "frames"))
                continue;
            fail(where + ": unknown parameter '" + it.key() + "'");
        }
        p[d->index + offset] = check_value(*d, number(it.value(), where + "." + it.key()), where);
    }
}

// The JSON library recurses once per nesting level while it builds and
// copies values, so a file of a few million brackets would overflow the
// stack. A session nests four levels; anything far deeper is not one.
bool nested_too_deep(const std::string& t, int limit) {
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

json parse_json(const SessionFolder& f, const std::string& text) {
    std::string path = path_of(f, "session.json");
    if (nested_too_deep(text, 64)) fail(path + ": not a vexdeck session (nested too deeply)");
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) fail(path + ": not valid JSON");
    if (!j.is_object() || !j.contains("format") || !j["format"].is_string() ||
        j["format"].get<std::string>() != kFormat)
        fail(path + ": not a vexdeck session");
    return j;
}

int generation_of(const json& j, const std::string& path) {
    if (!j.contains("generation")) return 0;
    // Names the audio files; the next save counts on from here.
    const json& g = j["generation"];
    if (!g.is_number_integer() || g.get<long long>() < 0 || g.get<long long>() > kMaxGeneration)
        fail(path + ": generation " + g.dump() + " is not a whole number in 0 .. " +
             std::to_string(kMaxGeneration));
    return g.get<int>();
}

// An open track file and its header, checked against the session.
struct TrackFile {
    int fd = -1;
    SNDFILE* sf = nullptr;
    SF_INFO info{};
    ~TrackFile() {
        if (sf) sf_close(sf);
        if (fd >= 0) close(fd);
    }
};

void open_track(const SessionFolder& f, const std::string& name, int64_t frames, int rate,
                const std::string& what, TrackFile& t) {
    struct stat st;
    t.fd = open_member(f, name, &st);
    if (t.fd < 0) fail(what + ": cannot read " + path_of(f, name) + " (" + strerror(errno) + ")");
    // A 16-bit mono WAV of the whole tape, with room for extra chunks.
    if (st.st_size > 2 * tape_capacity(rate) + kMaxJson)
        fail(what + ": " + path_of(f, name) + " is far larger than a track can be");
    t.sf = sf_open_fd(t.fd, SFM_READ, &t.info, SF_FALSE);
    if (!t.sf) fail(what + ": cannot read " + path_of(f, name) + " (" + sf_strerror(nullptr) + ")");
    std::string bad;
    const SF_INFO& i = t.info;
    if (i.channels != 1) bad = "it has " + std::to_string(i.channels) + " channels, a track has 1";
    else if (i.samplerate != rate)
        bad = "its rate is " + std::to_string(i.samplerate) + " Hz, the session's is " + std::to_string(rate) + " Hz";
    else if ((i.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || (i.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
        bad = "it is not a 16-bit WAV";
    else if (i.frames > tape_capacity(rate))
        bad = "it is longer than the tape";
    if (!bad.empty()) fail(what + ": " + path_of(f, name) + " disagrees with the session (" + bad + ")");
    if (i.frames != frames)
        fail(what + ": " + name + " holds " + std::to_string((long long)i.frames) + " frames, session.json says " +
             std::to_string((long long)frames));
}

TrackAudio track_entry(const SessionFolder& f, const json& file, double frames, int rate, const std::string& where,
                       const std::string& what) {
    TrackAudio a;
    if (frames == 0) return a;
    if (!file.is_string() || !is_session_audio(file.get<std::string>())) fail(where + ": bad file name");
    a.file = file.get<std::string>();
    a.frames = (int64_t)frames;
    TrackFile t;
    open_track(f, a.file, a.frames, rate, what, t);
    return a;
}

}  // namespace

bool session_exists(const std::string& dir) {
    struct stat st;
    return fstatat(AT_FDCWD, (dir + "/session.json").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Session session_load(const std::string& dir, Access access) {
    Session s;
    s.dir = dir;
    s.folder = open_folder(dir);
    SessionFolder& f = *s.folder;
    take_lock(f, access == Access::Change ? LOCK_EX : LOCK_SH);
    check_entries(f);
    std::string path = path_of(f, "session.json");
    json j = parse_json(f, read_json(f, &f.json_st));
    f.have_json = true;
    const json& ver = need(j, "version", path);
    if (!ver.is_number_integer() || ver.get<long long>() != kVersion)
        fail(path + ": session format version " + ver.dump() + " is not supported (this vexdeck reads version " +
             std::to_string(kVersion) + ")");
    double rate = number(need(j, "rate", path), path + ": rate");
    if (rate != std::floor(rate) || rate < 8000 || rate > 192000)
        fail(path + ": rate " + need(j, "rate", path).dump() + " is not usable (8000 .. 192000 Hz)");
    s.rate = (int)rate;
    double head = number(need(j, "head", path), path + ": head");
    if (head != std::floor(head) || head < 0 || head > (double)tape_capacity(s.rate))
        fail(path + ": head " + need(j, "head", path).dump() + " is off the tape");
    s.head = (int64_t)head;
    s.generation = generation_of(j, path);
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
        const json& file = frames > 0 ? need(tr[t], "file", where) : tr[t];
        s.track[t] = track_entry(f, file, frames, s.rate, where, "track " + std::to_string(t + 1));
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
            const json& file = need(it.value(), "file", where);
            double frames = number(need(it.value(), "frames", where), where + ".frames");
            if (frames != std::floor(frames) || frames < 0 || frames > (double)tape_capacity(s.rate))
                fail(where + ": frames " + it.value()["frames"].dump() + " is not a length on this tape");
            s.undo_has[t] = true;
            s.undo_track[t] = track_entry(f, file, frames, s.rate, where, "undo of track " + it.key());
        }
    }
    // Two entries naming one file would let a later save remove a file the
    // session still needs.
    for (const TrackAudio* a : {&s.track[0], &s.track[1], &s.track[2], &s.track[3], &s.undo_track[0],
                                &s.undo_track[1], &s.undo_track[2], &s.undo_track[3]}) {
        if (a->file.empty()) continue;
        if (!f.names.insert(a->file).second) fail(path + ": " + a->file + " is named twice");
    }
    return s;
}

void session_unlock(Session& s) {
    if (s.folder && s.folder->lock) {
        flock(s.folder->fd, LOCK_UN);
        s.folder->lock = 0;
    }
}

void session_create(Session& s, const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        fail("cannot create " + dir + ": " + strerror(errno));
    s.dir = dir;
    s.folder = open_folder(dir);
    SessionFolder& f = *s.folder;
    take_lock(f, LOCK_EX);
    int dfd = openat(f.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0) close(dfd);
        fail(dir + ": cannot list the folder (" + strerror(errno) + ")");
    }
    bool empty = true, session = false;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        empty = false;
        session = session || n == "session.json";
    }
    closedir(d);
    if (session) fail(dir + ": a session is already there; not overwriting it");
    if (!empty) fail(dir + ": the folder is not empty; a new session needs a new or empty folder");
    s.generation = 0;
}

// ---- atomic save -----------------------------------------------------------

namespace {
struct Saver {
    SessionFolder& f;
    std::vector<std::string> written;   // new files, removed again on failure

    [[noreturn]] void abort_save(const std::string& why) {
        for (const auto& n : written) unlinkat(f.fd, n.c_str(), 0);
        fail("cannot save " + f.dir + ": " + why + " (the previous session is kept)");
    }

    // Creates a file no entry in the folder has had (a link or an old file
    // under that name is never followed or reused), writes it and flushes
    // it to the disk.
    template <class Fn>
    void create(const std::string& name, Fn write_fd, struct stat* st = nullptr) {
        int fd = openat(f.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) abort_save(name + ": " + strerror(errno));
        written.push_back(name);
        errno = 0;
        std::string err = write_fd(fd);
        if (err.empty() && fsync(fd) != 0) err = strerror(errno);
        if (err.empty() && st && fstat(fd, st) != 0) err = strerror(errno);
        if (close(fd) != 0 && err.empty()) err = strerror(errno);
        if (!err.empty()) abort_save(name + ": " + err);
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

std::string track_write_checked(int fd, const TrackAudio& a, int rate) {
    std::string e = track_write_fd(fd, a.data(), a.frames, rate);
    if (!e.empty()) return e;
    // libsndfile rewrites the header on close; make sure all of it landed.
    struct stat st;
    if (fstat(fd, &st) != 0) return strerror(errno);
    if (st.st_size < (off_t)(44 + 2 * a.frames)) return "No space left on device (file incomplete)";
    return "";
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

int next_generation(int g) { return g >= kMaxGeneration || g < 0 ? 1 : g + 1; }

std::string audio_name(bool undo, int t, int gen) {
    return (undo ? "undo" : "track") + std::to_string(t + 1) + "." + std::to_string(gen) + ".wav";
}

// True when session.json is still the one this process read or wrote.
bool unchanged_on_disk(const SessionFolder& f, int generation) {
    struct stat st;
    if (!f.have_json) return fstatat(f.fd, "session.json", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    json j = parse_json(f, read_json(f, &st));
    return st.st_ino == f.json_st.st_ino && st.st_size == f.json_st.st_size &&
           st.st_mtim.tv_sec == f.json_st.st_mtim.tv_sec && st.st_mtim.tv_nsec == f.json_st.st_mtim.tv_nsec &&
           generation_of(j, path_of(f, "session.json")) == generation;
}

// Restores a lock held before a save that had to take it.
struct LockBack {
    SessionFolder& f;
    int was;
    ~LockBack() {
        if (f.lock == was) return;
        if (!was) flock(f.fd, LOCK_UN);
        f.lock = was && flock(f.fd, was | LOCK_NB) == 0 ? was : 0;
    }
};
}  // namespace

void session_save(Session& s) {
    if (!s.folder) fail("internal: saving a session that has no folder");
    SessionFolder& f = *s.folder;
    LockBack back{f, f.lock};
    if (f.lock != LOCK_EX) take_lock(f, LOCK_EX);
    if (!unchanged_on_disk(f, s.generation))
        fail("cannot save " + s.dir +
             ": another vexdeck command changed the session since it was opened (it is left as that "
             "command saved it)");
    check_entries(f);

    TrackAudio* slot[8];
    for (int t = 0; t < 4; ++t) {
        slot[t] = &s.track[t];
        slot[4 + t] = &s.undo_track[t];
    }
    bool in_json[8];
    for (int k = 0; k < 8; ++k) in_json[k] = k < 4 || (s.undo_state && s.undo_has[k - 4]);
    // Files this save keeps, named by the old and the new session.json.
    std::set<std::string> keep;
    for (int k = 0; k < 8; ++k)
        if (in_json[k] && !slot[k]->fresh && !slot[k]->empty()) {
            if (slot[k]->file.empty() || !f.names.count(slot[k]->file))
                fail("internal: track without a file in " + s.dir);
            keep.insert(slot[k]->file);
        }
    // A generation whose new names are free: none is kept, named by the
    // previous session.json or present in the folder (a stranger's file or
    // a crashed save's leftover is never replaced).
    int gen = next_generation(s.generation);
    for (int tries = 0;; ++tries) {
        bool free = true;
        for (int k = 0; k < 8 && free; ++k) {
            if (!in_json[k] || !slot[k]->fresh) continue;
            std::string n = audio_name(k >= 4, k % 4, gen);
            struct stat st;
            free = !keep.count(n) && !f.names.count(n) &&
                   fstatat(f.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        }
        if (free) break;
        if (tries >= 1000)
            fail("cannot save " + s.dir + ": the folder holds too many files named like the session's own");
        gen = next_generation(gen);
    }

    Saver sv{f, {}};
    std::string name[8];
    for (int k = 0; k < 8; ++k) {
        if (!in_json[k] || slot[k]->empty()) continue;
        if (!slot[k]->fresh) {
            name[k] = slot[k]->file;
            continue;
        }
        name[k] = audio_name(k >= 4, k % 4, gen);
        sv.create(name[k], [&](int fd) { return track_write_checked(fd, *slot[k], s.rate); });
    }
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
        tj["frames"] = s.track[t].frames;
        tj["file"] = name[t].empty() ? json(nullptr) : json(name[t]);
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
            e["frames"] = s.undo_track[t].frames;
            e["file"] = name[4 + t].empty() ? json(nullptr) : json(name[4 + t]);
            ut[std::to_string(t + 1)] = e;
        }
        u["tracks"] = ut;
        j["undo"] = u;
    }
    std::string text = j.dump(2) + "\n";
    // The text file goes in under a fresh name, then replaces session.json.
    std::string tmp;
    for (int tries = 0; tmp.empty(); ++tries) {
        unsigned char r[6];
        if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r)
            for (size_t i = 0; i < sizeof r; ++i) r[i] = (unsigned char)(getpid() >> (i % 4 * 8)) ^ (unsigned char)tries;
        char b[32];
        snprintf(b, sizeof b, ".session.json.%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
        struct stat st;
        if (fstatat(f.fd, b, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) tmp = b;
        if (tries > 100) sv.abort_save("no free temporary name");
    }
    struct stat jst;
    sv.create(tmp, [&](int fd) { return write_all(fd, text); }, &jst);
    if (renameat(f.fd, tmp.c_str(), f.fd, "session.json") != 0) sv.abort_save(std::string("session.json: ") + strerror(errno));
    // session.json now names the new files: they must stay from here on.
    fsync(f.fd);   // make the renames durable
    s.generation = gen;
    f.have_json = true;
    f.json_st = jst;
    std::set<std::string> now;
    for (int k = 0; k < 8; ++k)
        if (!name[k].empty()) now.insert(name[k]);
    // Only files the previous session.json named, and only regular files.
    for (const auto& n : f.names) {
        struct stat st;
        if (!now.count(n) && fstatat(f.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(f.fd, n.c_str(), 0);
    }
    f.names = now;
    for (int k = 0; k < 8; ++k) {
        TrackAudio& a = *slot[k];
        if (!in_json[k]) continue;
        if (a.fresh) {
            std::vector<int16_t>().swap(a.own);
            a.ext = nullptr;
            a.fresh = false;
        }
        a.file = name[k];
    }
}

// ---- reading track samples ---------------------------------------------------

void track_stream(const Session& s, const TrackAudio& a, const std::string& what,
                  const std::function<void(const int16_t*, int64_t)>& fn) {
    if (a.empty()) return;
    if (a.fresh) {
        fn(a.data(), a.frames);
        return;
    }
    if (!s.folder) fail("internal: " + what + " has no folder");
    TrackFile t;
    open_track(*s.folder, a.file, a.frames, s.rate, what, t);
    std::vector<int16_t> buf(65536);
    int64_t done = 0;
    while (done < a.frames) {
        sf_count_t want = (sf_count_t)std::min<int64_t>((int64_t)buf.size(), a.frames - done);
        sf_count_t got = sf_readf_short(t.sf, buf.data(), want);
        if (got != want) fail(what + ": " + path_of(*s.folder, a.file) + " is damaged or truncated");
        fn(buf.data(), got);
        done += got;
    }
}

void track_read_into(const Session& s, const TrackAudio& a, const std::string& what, int16_t* dst) {
    if (a.empty()) return;
    if (a.fresh) {
        memcpy(dst, a.data(), (size_t)a.frames * sizeof(int16_t));
        return;
    }
    if (!s.folder) fail("internal: " + what + " has no folder");
    TrackFile t;
    open_track(*s.folder, a.file, a.frames, s.rate, what, t);
    // libsndfile reads 16-bit samples of a little-endian file straight
    // into the destination.
    sf_count_t got = sf_readf_short(t.sf, dst, (sf_count_t)a.frames);
    if (got != (sf_count_t)a.frames || sf_error(t.sf))
        fail(what + ": " + path_of(*s.folder, a.file) + " is damaged or truncated");
}
