// Sessions from strangers and busy folders: the deck run end to end on
// hostile session folders, on files whose headers lie, and by two
// processes at once; and the session code itself where a command line
// cannot reach it (a save that finds the session changed under it, the
// block in which a render stops the tape).
#include <ebur128.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "deck.h"
#include "run_deck.h"

using json = nlohmann::json;

namespace {

struct Result {
    int code;
    std::string out;
    long max_rss_kb = 0;
};

// Runs the deck with a time limit, so that a hang fails the test instead
// of stopping it. With measure, GNU time reports its peak resident memory
// (a child forked from this process would count this one's as its own).
Result deck(const std::vector<std::string>& args, bool measure = false) {
    int p[2];
    Result r{-1, ""};
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::vector<std::string> all = {"timeout", "-k", "5", "120", VEXDECK_BIN};
        if (measure) all.insert(all.begin(), {"/usr/bin/time", "-f", "peak resident memory %M KB"});
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> av;
        for (auto& a : all) av.push_back(&a[0]);
        av.push_back(nullptr);
        execvp(all[0].c_str(), av.data());
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    ssize_t k;
    while ((k = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, (size_t)k);
    close(p[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid) r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    size_t at = r.out.rfind("peak resident memory ");
    if (measure && at != std::string::npos) {
        r.max_rss_kb = atol(r.out.c_str() + at + 21);
        r.out.erase(at);
    }
    return r;
}

std::string all_args(const std::vector<std::string>& a) {
    std::string s;
    for (const auto& x : a) s += x + " ";
    return s;
}

using deckrun::session_json;
using deckrun::track;
using deckrun::write_wav16;
using ts::noise16;
using ts::slurp;

// Every entry of a folder, without following a link or opening anything
// but a regular file: its kind, and its bytes or link target.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> m;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name, p = dir + "/" + n;
            if (n == "." || n == "..") continue;
            struct stat st;
            if (lstat(p.c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                m[n] = "file:" + (st.st_size > (64 << 20) ? "size " + std::to_string(st.st_size) : slurp(p));
            } else if (S_ISLNK(st.st_mode)) {
                char t[4096];
                ssize_t k = readlink(p.c_str(), t, sizeof t);
                m[n] = "link:" + std::string(t, k > 0 ? (size_t)k : 0);
            } else if (S_ISDIR(st.st_mode)) {
                for (auto& x : snapshot(p)) m[n + "/" + x.first] = x.second;
                m[n] = "dir";
            } else {
                m[n] = "special:" + std::to_string(st.st_mode);
            }
        }
        closedir(d);
    }
    return m;
}

class DeckSafe : public deckrun::Scratch {
protected:
    void sh(const std::string& cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

    // An 8 kHz session with two tracks and an undoable load: every kind of
    // file a session holds.
    void make_session(const std::string& s) {
        ASSERT_EQ(deck({"new", s, "--rate", "8000"}).code, 0);
        write_wav16(p("a.wav"), 8000, 1, noise16(8000, 1, 9000));
        write_wav16(p("b.wav"), 8000, 1, noise16(12000, 2, 9000));
        write_wav16(p("c.wav"), 8000, 1, noise16(6000, 3, 9000));
        ASSERT_EQ(deck({"load", s, "--track", "2", p("b.wav")}).code, 0);
        ASSERT_EQ(deck({"load", s, "--track", "1", p("a.wav")}).code, 0);
        ASSERT_EQ(deck({"load", s, "--track", "1", p("c.wav")}).code, 0);
    }
};

// ---------------------------------------------------------------------------

// Hostile session folders: each case plants something in a copy of a good
// session, and every command refuses it with one clear line and status 1,
// leaves the session as it was and touches nothing outside it.
TEST_F(DeckSafe, HostileFoldersAreRefusedAndNothingOutsideIsTouched) {
    make_session(p("good"));
    const json j = session_json(p("good"));
    const std::string t1 = j["tracks"][0]["file"], t2 = j["tracks"][1]["file"],
                      u1 = j["undo"]["tracks"]["1"]["file"];
    const int gen = j["generation"];
    const std::string next = std::to_string(gen + 1);
    const bool can_mknod = [&] {
        std::string n = p("probe");
        bool ok = mknod(n.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        unlink(n.c_str());
        return ok;
    }();
    auto edit = [&](const std::function<void(json&)>& f) {
        return [f](const std::string& s) {
            json x = json::parse(slurp(s + "/session.json"));
            f(x);
            std::ofstream(s + "/session.json") << x.dump(2);
        };
    };
    auto link_to = [](const std::string& name, const std::string& target) {
        return [=](const std::string& s) {
            unlink((s + "/" + name).c_str());
            ASSERT_EQ(symlink(target.c_str(), (s + "/" + name).c_str()), 0);
        };
    };
    auto fifo = [](const std::string& name) {
        return [=](const std::string& s) {
            unlink((s + "/" + name).c_str());
            ASSERT_EQ(mkfifo((s + "/" + name).c_str(), 0600), 0);
        };
    };
    auto sparse = [](const std::string& name, off_t size) {
        return [=](const std::string& s) {
            int fd = open((s + "/" + name).c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, size), 0);
            close(fd);
        };
    };
    struct Case {
        std::string name;
        std::function<void(const std::string&)> plant;
        const char* says;
    };
    std::vector<Case> cases = {
        // Links at every name the deck reads.
        {"session.json links outside", link_to("session.json", "../outside/victim.json"), "symbolic link"},
        {"session.json links to /dev/zero", link_to("session.json", "/dev/zero"), "symbolic link"},
        {"track file links outside", link_to(t1, "../outside/victim.wav"), "symbolic link"},
        {"second track links to /dev/zero", link_to(t2, "/dev/zero"), "symbolic link"},
        {"undo file links outside", link_to(u1, "../outside/victim.wav"), "symbolic link"},
        // Links at names the deck writes or once wrote while saving.
        {"temporary text file links outside", link_to(".session.json.tmp", "../outside/victim.txt"), "symbolic link"},
        {"temporary track file links outside", link_to(".track1." + next + ".wav.tmp", "../outside/created_by_save"),
         "symbolic link"},
        {"next track name links outside", link_to("track1." + next + ".wav", "../outside/created_by_save"),
         "symbolic link"},
        {"next undo name links outside", link_to("undo1." + next + ".wav", "../outside/created_by_save"),
         "symbolic link"},
        // Special files and wrong types of entry.
        {"session.json is a FIFO", fifo("session.json"), "FIFO"},
        {"track file is a FIFO", fifo(t2), "FIFO"},
        {"session.json is a folder", [](const std::string& s) {
             unlink((s + "/session.json").c_str());
             mkdir((s + "/session.json").c_str(), 0755);
         }, "a folder"},
        {"unnamed track name is a folder", [&](const std::string& s) { mkdir((s + "/track3." + next + ".wav").c_str(), 0755); },
         "a folder"},
        // Oversized and bomb-sized files (sparse: they cost no disk).
        {"session.json of 4 GB", sparse("session.json", (off_t)4 << 30), "too large"},
        {"session.json of 1 MB of padding", [](const std::string& s) {
             std::string t = slurp(s + "/session.json");
             t.insert(t.size() - 2, std::string(1 << 20, ' '));
             std::ofstream(s + "/session.json") << t;
         }, "too large"},
        {"track file of 100 GB", sparse(t1, (off_t)100 << 30), "far larger than a track"},
        {"track header claims more than session.json", [&](const std::string& s) {
             write_wav16(s + "/" + t1, 8000, 1, noise16(4000000, 9, 100));
         }, "session.json says"},
        // Names and values a stranger chose.
        {"track file outside by name", edit([](json& x) { x["tracks"][0]["file"] = "../outside/victim.wav"; }),
         "bad file name"},
        {"track file is session.json", edit([](json& x) { x["tracks"][0]["file"] = "session.json"; }), "bad file name"},
        {"track file is a number", edit([](json& x) { x["tracks"][0]["file"] = 7; }), "bad file name"},
        {"two entries name one file", edit([&](json& x) { x["tracks"][0]["file"] = x["tracks"][1]["file"]; x["tracks"][0]["frames"] = x["tracks"][1]["frames"]; }),
         "named twice"},
        {"frames are text", edit([](json& x) { x["tracks"][1]["frames"] = "many"; }), "not a number"},
        {"undo frames off the tape", edit([](json& x) { x["undo"]["tracks"]["1"]["frames"] = 1e12; }),
         "not a length on this tape"},
    };
    if (can_mknod) {
        cases.push_back({"track file is a device", [&](const std::string& s) {
                             unlink((s + "/" + t1).c_str());
                             ASSERT_EQ(mknod((s + "/" + t1).c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
                         }, "device file"});
    }
    const std::vector<std::vector<std::string>> commands = {
        {"set", "@", "--fx", "drive=0.5"},
        {"info", "@"},
        {"undo", "@"},
        {"render", "@", "-o", "@/../mix.wav"},
        {"load", "@", "--track", "3", "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sh("rm -rf '" + p("s") + "' '" + p("outside") + "' && cp -a '" + p("good") + "' '" + p("s") + "'");
        sh("mkdir '" + p("outside") + "' && cp '" + p("good") + "/session.json' '" + p("outside/victim.json") +
           "' && cp '" + p("a.wav") + "' '" + p("outside/victim.wav") + "' && echo secret > '" +
           p("outside/victim.txt") + "'");
        c.plant(p("s"));
        auto before = snapshot(p("s"));
        auto outside = snapshot(p("outside"));
        for (auto cmd : commands) {
            for (auto& a : cmd) {
                if (a[0] == '@') a = p("s") + a.substr(1);
                if (a == "A") a = p("a.wav");
            }
            Result r = deck(cmd);
            EXPECT_EQ(r.code, 1) << all_args(cmd) << "\n" << r.out;
            EXPECT_NE(r.out.find(c.says), std::string::npos) << all_args(cmd) << "\n" << r.out;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line: " << r.out;
            EXPECT_TRUE(snapshot(p("s")) == before) << all_args(cmd) << ": the session changed";
            EXPECT_TRUE(snapshot(p("outside")) == outside) << all_args(cmd) << ": a file outside changed";
            struct stat st;
            EXPECT_NE(lstat(p("mix.wav").c_str(), &st), 0) << "a render wrote a mix";
        }
    }
    // A link the deck has no business with is left alone, and the session
    // works beside it.
    sh("rm -rf '" + p("s") + "' && cp -a '" + p("good") + "' '" + p("s") + "'");
    ASSERT_EQ(symlink("../outside/victim.txt", p("s/notes.txt").c_str()), 0);
    Result r = deck({"set", p("s"), "--fx", "drive=0.5"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(slurp(p("outside/victim.txt")), "secret\n");
}

// A header's claim never sizes memory: a FLAC of a few kilobytes that
// claims an hour, and one that really holds more than the tape, cost at
// most what the tape holds, and each gets its own clear message.
TEST_F(DeckSafe, LengthBombsCostNoMoreThanTheTape) {
    ASSERT_EQ(deck({"new", p("s"), "--rate", "48000"}).code, 0);
    // Two seconds of noise as FLAC, its STREAMINFO then claiming one hour
    // at 768 kHz (the 36 bits of total samples after the rate field).
    write_wav16(p("short.flac"), 48000, 2, noise16(2 * 96000, 5, 8000), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    {
        std::string f = slurp(p("short.flac"));
        ASSERT_EQ(f.substr(0, 4), "fLaC");
        // STREAMINFO data starts at 8; rate (20 bits), channels-1 (3), bits-1
        // (5), total samples (36) start at byte 18.
        uint64_t rate = 768000, total = 768000ull * 3600;
        unsigned char* b = (unsigned char*)&f[18];
        uint64_t v = (rate << 44) | ((uint64_t)1 << 41) | ((uint64_t)15 << 36) | total;
        for (int i = 0; i < 8; ++i) b[i] = (unsigned char)(v >> (56 - 8 * i));
        std::ofstream(p("claims-an-hour.flac"), std::ios::binary) << f;
    }
    // Eleven minutes of quiet at 8 kHz: a small file, longer than the tape.
    ASSERT_EQ(deck({"new", p("s8"), "--rate", "8000"}).code, 0);
    write_wav16(p("eleven-minutes.flac"), 8000, 1, std::vector<int16_t>(8000 * 660, 3),
                SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    struct Case {
        std::vector<std::string> args;
        const char* says;
        long tape_kb;   // one track of the session's tape
    } cases[] = {
        {{"load", p("s"), "--track", "1", p("claims-an-hour.flac")}, "damaged or truncated", 48000 * 600 * 2 / 1024},
        {{"record", p("s"), "--track", "1", "--input", p("claims-an-hour.flac")}, "damaged or truncated",
         48000 * 600 * 2 / 1024},
        {{"load", p("s8"), "--track", "1", p("eleven-minutes.flac")}, "longer than the tape", 8000 * 600 * 2 / 1024},
        {{"record", p("s8"), "--track", "1", "--input", p("eleven-minutes.flac")}, "does not fit on the tape",
         8000 * 600 * 2 / 1024},
    };
    auto s48 = snapshot(p("s")), s8 = snapshot(p("s8"));
    // What the program costs with nothing read: libraries and an empty
    // engine.
    if (access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "GNU time is not installed";
    long base = deck({"info", p("s")}, true).max_rss_kb;
    ASSERT_GT(base, 0);
    for (const auto& c : cases) {
        Result r = deck(c.args, true);
        EXPECT_EQ(r.code, 1) << all_args(c.args) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // record keeps the file as stereo float: four times a track.
        long bound = base + (c.args[0] == "record" ? 4 : 1) * c.tape_kb + 16 * 1024;
        EXPECT_LT(r.max_rss_kb, bound) << all_args(c.args) << ": peak " << r.max_rss_kb << " KB, base " << base;
        printf("  %s: peak %ld KB (base %ld KB, one track of tape %ld KB)\n", all_args(c.args).c_str(),
               r.max_rss_kb, base, c.tape_kb);
    }
    EXPECT_TRUE(snapshot(p("s")) == s48);
    EXPECT_TRUE(snapshot(p("s8")) == s8);
}

// Special files given as audio: refused at once, never waited on.
TEST_F(DeckSafe, SpecialInputFilesAreRefused) {
    ASSERT_EQ(deck({"new", p("s"), "--rate", "8000"}).code, 0);
    ASSERT_EQ(mkfifo(p("pipe.wav").c_str(), 0600), 0);
    for (const std::string& f : {p("pipe.wav"), std::string("/dev/zero"), dir}) {
        for (auto args : std::vector<std::vector<std::string>>{{"load", p("s"), "--track", "1", f},
                                                               {"record", p("s"), "--track", "1", "--input", f}}) {
            Result r = deck(args);
            EXPECT_EQ(r.code, 1) << all_args(args) << r.out;
            EXPECT_NE(r.out.find("cannot read audio file"), std::string::npos) << r.out;
        }
    }
}

// A render writes its mix under a fresh name of its own and renames it over
// OUT: whatever lies beside OUT under a name of the old fixed pattern (a
// link out of the folder, a file of the user's) is neither followed nor
// replaced, and no partial file is left behind.
TEST_F(DeckSafe, RenderLeavesWhatLiesBesideItsOutputAlone) {
    ASSERT_EQ(deck({"new", p("s"), "--rate", "8000"}).code, 0);
    write_wav16(p("a.wav"), 8000, 1, noise16(4000, 1, 9000));
    ASSERT_EQ(deck({"load", p("s"), "--track", "1", p("a.wav")}).code, 0);
    sh("mkdir '" + p("outside") + "' '" + p("out") + "'");
    { std::ofstream(p("outside/victim.txt")) << "keep me"; }
    { std::ofstream(p("out/mine.flac.part")) << "my notes"; }
    ASSERT_EQ(symlink("../outside/victim.txt", p("out/mix.wav.part").c_str()), 0);
    ASSERT_EQ(symlink("../outside/created", p("out/mix2.wav.part").c_str()), 0);
    const auto outside = snapshot(p("outside"));
    const auto before = snapshot(p("out"));
    for (const char* name : {"mix.wav", "mix2.wav", "mine.flac"}) {
        Result r = deck({"render", p("s"), "-o", p(std::string("out/") + name)});
        ASSERT_EQ(r.code, 0) << r.out;
    }
    EXPECT_TRUE(snapshot(p("outside")) == outside);
    auto after = snapshot(p("out"));
    for (const char* name : {"mix.wav", "mix2.wav", "mine.flac"}) {
        ASSERT_EQ(after.count(name), 1u) << name;
        after.erase(name);
    }
    EXPECT_TRUE(after == before);
    // The mix has the mode any new file gets, not a private one.
    struct stat st;
    ASSERT_EQ(stat(p("out/mix.wav").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A compressed file's header only estimates its length: this MP3 (made by
// sox) claims 58 840 frames and holds 58 752. It loads whole.
TEST_F(DeckSafe, Mp3IsReadToTheEndOfItsStream) {
    const std::string mp3 = std::string(DECK_TEST_DATA) + "/sine-1.3s-sox.mp3";
    SF_INFO info{};
    SNDFILE* sf = sf_open(mp3.c_str(), SFM_READ, &info);
    if (!sf) GTEST_SKIP() << "this libsndfile reads no MP3";
    sf_close(sf);
    ASSERT_EQ(deck({"new", p("s"), "--rate", "44100"}).code, 0);
    Result r = deck({"load", p("s"), "--track", "1", mp3});
    ASSERT_EQ(r.code, 0) << r.out;
    std::vector<int16_t> d = track(p("s"), 0);
    EXPECT_EQ(d.size(), 58752u);
    // Audible to the end: 440 and 660 Hz at -6 dB (summed, about 0.5 peak).
    int peak = 0;
    for (size_t k = d.size() - 4410; k < d.size() - 1200; ++k) peak = std::max(peak, std::abs((int)d[k]));
    EXPECT_GT(peak, 8000);
}

// A load over a track is a take: undo brings the track back, undo again
// brings the load back; the message says what was replaced.
TEST_F(DeckSafe, LoadIsUndoneLikeATake) {
    ASSERT_EQ(deck({"new", p("s"), "--rate", "8000"}).code, 0);
    auto a = noise16(8000, 1, 9000), b = noise16(12000, 2, 9000);
    write_wav16(p("a.wav"), 8000, 1, a);
    write_wav16(p("b.wav"), 8000, 1, b);
    Result r = deck({"load", p("s"), "--track", "2", p("a.wav")});
    ASSERT_EQ(r.code, 0) << r.out;
    r = deck({"load", p("s"), "--track", "2", p("b.wav")});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("replacing 0:01.000 of earlier material"), std::string::npos) << r.out;
    EXPECT_EQ(track(p("s"), 1), b);
    ASSERT_EQ(deck({"undo", p("s")}).code, 0);
    EXPECT_EQ(track(p("s"), 1), a);
    ASSERT_EQ(deck({"undo", p("s")}).code, 0);
    EXPECT_EQ(track(p("s"), 1), b);
    // The first load, onto an empty track, is undone to an empty track.
    ASSERT_EQ(deck({"load", p("s"), "--track", "3", p("a.wav")}).code, 0);
    ASSERT_EQ(deck({"undo", p("s")}).code, 0);
    EXPECT_TRUE(session_json(p("s"))["tracks"][2]["file"].is_null());
    EXPECT_EQ(track(p("s"), 1), b);
}

// What a command writes: set and undo only session.json, load only its
// track; every other file is the very same file (same inode, same bytes).
TEST_F(DeckSafe, CommandsWriteOnlyWhatChanged) {
    make_session(p("s"));
    auto inodes = [&] {
        std::map<std::string, ino_t> m;
        for (auto& f : snapshot(p("s"))) {
            struct stat st;
            if (lstat(p("s/" + f.first).c_str(), &st) == 0) m[f.first] = st.st_ino;
        }
        return m;
    };
    auto before = inodes();
    ASSERT_EQ(deck({"set", p("s"), "--fx", "drive=0.5", "--tape", "track2.pan=0.3"}).code, 0);
    auto after = inodes();
    EXPECT_EQ(after.size(), before.size());
    for (auto& f : before)
        if (f.first != "session.json") {
            EXPECT_EQ(after[f.first], f.second) << f.first;
        }
    EXPECT_NE(after["session.json"], before["session.json"]);
    // undo swaps which file is the track and which the undo copy.
    json j = session_json(p("s"));
    ASSERT_EQ(deck({"undo", p("s")}).code, 0);
    json k = session_json(p("s"));
    EXPECT_EQ(k["tracks"][0]["file"], j["undo"]["tracks"]["1"]["file"]);
    EXPECT_EQ(k["undo"]["tracks"]["1"]["file"], j["tracks"][0]["file"]);
    EXPECT_EQ(inodes().size(), before.size());
    // load writes one new file; the one it replaced stays as the undo copy
    // and the earlier undo copy goes.
    before = inodes();
    ASSERT_EQ(deck({"load", p("s"), "--track", "2", p("a.wav")}).code, 0);
    auto now = inodes();
    json l = session_json(p("s"));
    EXPECT_EQ(now.count(l["tracks"][1]["file"]), 1u);
    EXPECT_EQ(before.count(l["tracks"][1]["file"]), 0u);
    EXPECT_EQ(l["undo"]["tracks"]["2"]["file"], k["tracks"][1]["file"]);
    for (int t : {0, 2, 3}) EXPECT_EQ(l["tracks"][t]["file"], k["tracks"][t]["file"]);
    EXPECT_EQ(now.size(), before.size());   // + the new track, - the old undo copy
}

// `new` never deletes: a folder with anything in it is refused.
TEST_F(DeckSafe, NewRefusesAFolderThatIsNotEmpty) {
    sh("mkdir '" + p("nf") + "' && echo a > '" + p("nf/track1.7.wav") + "' && echo b > '" + p("nf/undo2.1.wav") +
       "' && echo c > '" + p("nf/mysong.wav") + "'");
    auto before = snapshot(p("nf"));
    for (const char* cmd : {"new", "demo"}) {
        Result r = deck({cmd, p("nf")});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("not empty"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(snapshot(p("nf")) == before);
    sh("mkdir '" + p("empty") + "'");
    EXPECT_EQ(deck({"new", p("empty")}).code, 0);
}

// The generation wraps round where the reader's range ends: a save never
// writes a session the deck refuses.
TEST_F(DeckSafe, GenerationWrapsWhereTheReaderStops) {
    make_session(p("s"));
    json j = session_json(p("s"));
    j["generation"] = 1000000000;
    std::ofstream(p("s/session.json")) << j.dump(2);
    ASSERT_EQ(deck({"set", p("s"), "--fx", "drive=0.5"}).code, 0);
    EXPECT_EQ(session_json(p("s"))["generation"], 1);
    // The next names may now be names the session still uses (track2.2.wav
    // is track 2's file and becomes its undo copy here): they are skipped.
    write_wav16(p("e.wav"), 8000, 1, noise16(700, 8, 100));
    ASSERT_EQ(deck({"load", p("s"), "--track", "2", p("e.wav")}).code, 0);
    EXPECT_EQ(track(p("s"), 1), noise16(700, 8, 100));
    ASSERT_EQ(deck({"undo", p("s")}).code, 0);
    EXPECT_EQ(track(p("s"), 1), noise16(12000, 2, 9000));
    write_wav16(p("d.wav"), 8000, 1, noise16(500, 7, 100));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(deck({"load", p("s"), "--track", "1", p("d.wav")}).code, 0);
    Result r = deck({"info", p("s")});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(track(p("s"), 0), noise16(500, 7, 100));
}

// A second writer waits briefly for the lock, then gives up naming the
// holder; a reader is kept out while a writer holds it.
TEST_F(DeckSafe, BusySessionNamesItsHolder) {
    make_session(p("s"));
    auto before = snapshot(p("s"));
    int fd = open(p("s").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string me = "(pid " + std::to_string(getpid()) + ")";
    for (auto args : std::vector<std::vector<std::string>>{{"set", p("s"), "--fx", "drive=0.5"}, {"info", p("s")}}) {
        Result r = deck(args);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("is in use by"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(me), std::string::npos) << r.out;
    }
    close(fd);
    EXPECT_TRUE(snapshot(p("s")) == before);
    EXPECT_EQ(deck({"set", p("s"), "--fx", "drive=0.5"}).code, 0);
}

// Two processes save one session over and over with random timing: every
// time, the session opens and is what running the commands that succeeded
// one after the other gives. Bounded by rounds, not by time.
TEST_F(DeckSafe, TwoWritersAtOnceLeaveASerialOutcome) {
    make_session(p("s"));
    std::vector<int16_t> versions[2] = {track(p("s"), 0), {}};
    ASSERT_EQ(deck({"undo", p("s")}).code, 0);
    versions[1] = track(p("s"), 0);
    ASSERT_EQ(deck({"undo", p("s")}).code, 0);
    ASSERT_NE(versions[0], versions[1]);
    std::mt19937 rng(12345);
    int undone = 0, both = 0, refused = 0;
    double drive = 0;
    for (int round = 0; round < 30; ++round) {
        double want = 0.01 * (round + 1);
        int d1 = (int)(rng() % 60), d2 = (int)(rng() % 60);
        auto start = [&](int delay_ms, const std::vector<std::string>& args) {
            pid_t pid = fork();
            if (pid == 0) {
                int out = open("/dev/null", O_WRONLY);
                dup2(out, 1);
                usleep((useconds_t)delay_ms * 1000);
                std::vector<std::string> all = {VEXDECK_BIN};
                all.insert(all.end(), args.begin(), args.end());
                std::vector<char*> av;
                for (auto& a : all) av.push_back(&a[0]);
                av.push_back(nullptr);
                execv(VEXDECK_BIN, av.data());
                _exit(127);
            }
            return pid;
        };
        char v[32];
        snprintf(v, sizeof v, "drive=%.2f", want);
        pid_t a = start(d1, {"set", p("s"), "--fx", v});
        pid_t b = start(d2, {"undo", p("s")});
        int sa = 0, sb = 0;
        waitpid(a, &sa, 0);
        waitpid(b, &sb, 0);
        ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb)) << "round " << round;
        int ca = WEXITSTATUS(sa), cb = WEXITSTATUS(sb);
        ASSERT_TRUE(ca == 0 || ca == 1) << ca;
        ASSERT_TRUE(cb == 0 || cb == 1) << cb;
        refused += (ca != 0) + (cb != 0);
        both += ca == 0 && cb == 0;
        if (ca == 0) drive = want;
        if (cb == 0) undone ^= 1;
        // The serial outcome of the commands that succeeded.
        Result r = deck({"info", p("s")});
        ASSERT_EQ(r.code, 0) << "round " << round << ": " << r.out;
        json j = session_json(p("s"));
        EXPECT_NEAR(j["fx"]["drive"].get<double>(), drive, 1e-9) << "round " << round;
        EXPECT_EQ(j["undo"]["state"], undone ? "undone" : "undoable") << "round " << round;
        EXPECT_EQ(track(p("s"), 0), versions[undone]) << "round " << round;
        EXPECT_EQ(track(p("s"), 1), noise16(12000, 2, 9000)) << "round " << round;
        // Nothing left behind: the session's own files and nothing else.
        auto files = snapshot(p("s"));
        EXPECT_EQ(files.size(), 4u) << "round " << round;
    }
    printf("  30 rounds: both saved in %d, %d refusals\n", both, refused);
}

// The check a live session makes before it saves (it holds no lock while
// it plays): a session saved by another command meanwhile is not
// overwritten.
TEST_F(DeckSafe, SaveRefusesASessionChangedSinceItWasRead) {
    make_session(p("s"));
    Session s = session_load(p("s"), Access::Read);
    session_unlock(s);
    ASSERT_EQ(deck({"set", p("s"), "--fx", "drive=0.5"}).code, 0);
    auto before = snapshot(p("s"));
    s.fx[P_MASTER] = 0.5f;
    try {
        session_save(s);
        ADD_FAILURE() << "saved over a newer session";
    } catch (const DeckError& e) {
        EXPECT_NE(std::string(e.what()).find("changed the session since it was opened"), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(snapshot(p("s")) == before);
    // Read again, it saves.
    Session t = session_load(p("s"), Access::Read);
    session_unlock(t);
    t.fx[P_MASTER] = 0.5f;
    session_save(t);
    EXPECT_EQ(session_json(p("s"))["fx"]["master"], 0.5);
    EXPECT_EQ(session_json(p("s"))["fx"]["drive"], 0.5);
}

// A render reads the tape's status only from the block in which the head
// may have reached the end of the range, and at least every 64 blocks. What
// it writes must be what a render that looks after every block writes: the
// tape stopped right after the block in which the head reached the end,
// then the blocks up to the engine's idle one less the quiet ones at the
// end, bit for bit (here on engines of the test's own). Ranges end on a
// block boundary and a frame either side of one, within the first stride
// of 64 blocks and past it.
TEST_F(DeckSafe, RenderStopsRightAfterTheBlockThatReachesTheEnd) {
    const int rate = 48000, n = kBlock;
    ASSERT_EQ(deck({"new", p("s")}).code, 0);
    write_wav16(p("noise.wav"), rate, 1, noise16(3 * (size_t)rate, 7, 12000));
    ASSERT_EQ(deck({"load", p("s"), "--track", "1", p("noise.wav")}).code, 0);
    // Without the delay and the reverb only the stop's own fade follows.
    Result r = deck({"set", p("s"), "--fx", "reverb_on=0", "--fx", "delay_on=0"});
    ASSERT_EQ(r.code, 0) << r.out;
    Session s = session_load(p("s"), Access::Read);
    session_unlock(s);
    // The mix with the tape stopped right after `blocks` blocks from
    // `from`, on a fresh engine as the deck's (the public interface frees
    // none: a few hundred KB each).
    auto stopped_after = [&](int64_t from, int64_t blocks) {
        Eng* g = eng_create(rate, n);
        engine_load(g, s);
        auto idle = [g] {
            float st[ST_COUNT];
            return eng_status(g, st, ST_COUNT) == ST_COUNT && st[ST_IDLE] > 0.5f;
        };
        std::vector<float> out(2 * (size_t)n), mix;
        eng_tape(g, TC_LOCATE, (int)from);
        eng_tape(g, TC_PLAY, 0);
        for (int64_t b = 0; b < blocks; ++b) {
            eng_render(g, out.data());
            mix.insert(mix.end(), out.begin(), out.end());
        }
        eng_tape(g, TC_STOP, 0);
        size_t keep = mix.size();
        for (int b = 0; b < 10 * rate / n; ++b) {
            eng_render(g, out.data());
            if (idle()) break;
            mix.insert(mix.end(), out.begin(), out.end());
            for (float x : out)
                if (std::fabs(x) > 1.0f / 65536) keep = mix.size();
        }
        mix.resize(keep);
        return mix;
    };
    auto secs = [&](int64_t frames) {
        char b[32];
        snprintf(b, sizeof b, "%.9f", (double)frames / rate);
        return std::string(b);
    };
    for (int64_t from : {0, 1000})
        for (int64_t k : {1, 64, 65, 100})
            for (int64_t d : {-1, 0, 1}) {
                const int64_t to = from + k * n + d;
                SCOPED_TRACE("from " + std::to_string(from) + " to " + std::to_string(to));
                r = deck({"render", p("s"), "-o", p("mix.wav"), "--bits", "float", "--from", secs(from),
                          "--to", secs(to)});
                ASSERT_EQ(r.code, 0) << r.out;
                const deckrun::Sound got = deckrun::read_sound(p("mix.wav"));
                const std::vector<float> want = stopped_after(from, (to - from + n - 1) / n);
                ASSERT_EQ(got.frames(), (int64_t)want.size() / 2);
                ASSERT_TRUE(ts::same_bits(got.f, want));
            }
}

// The deck's loudness meter against libebur128 on the same audio: the
// integrated loudness within 0.01 LU and the same sample peak, at several
// rates, stereo and mono (dual mono), fed in uneven pieces.
TEST(Loudness, AgreesWithLibebur128) {
    struct Case {
        const char* name;
        int rate, channels;
        double seconds;
        std::function<float(int64_t, int, int)> gen;   // frame, channel, rate
    } cases[] = {
        {"1 kHz sine at -20 dBFS", 48000, 2, 5, [](int64_t k, int, int r) { return 0.1f * (float)std::sin(2 * M_PI * 1000.0 * k / r); }},
        {"low and high tones", 44100, 2, 7.3, [](int64_t k, int c, int r) {
             return (float)(0.3 * std::sin(2 * M_PI * (c ? 40.0 : 9000.0) * k / r)); }},
        {"noise with quiet stretches (gating)", 96000, 2, 9, [](int64_t k, int c, int r) {
             uint32_t x = (uint32_t)(k * 2654435761u + (uint32_t)c * 40503u);
             x ^= x >> 13;
             x *= 0x5bd1e995u;
             x ^= x >> 15;
             // Loud, then 12 dB down (just above the relative gate), then
             // quiet (below the absolute gate), half a second each.
             int part = (int)((k / (r / 2)) % 3);
             double amp = part == 0 ? 0.4 : part == 1 ? 0.4 * 0.245 : 0.0003;
             return (float)(amp * ((double)(x >> 8) / 8388608.0 - 1.0)); }},
        {"mono counts as dual mono", 8000, 1, 4, [](int64_t k, int, int r) { return 0.25f * (float)std::sin(2 * M_PI * 300.0 * k / r); }},
        {"silence", 48000, 2, 2, [](int64_t, int, int) { return 0.0f; }},
    };
    for (const auto& c : cases) {
        int64_t n = (int64_t)(c.seconds * c.rate);
        std::vector<float> x((size_t)(n * c.channels));
        for (int64_t k = 0; k < n; ++k)
            for (int ch = 0; ch < c.channels; ++ch) x[(size_t)(k * c.channels + ch)] = c.gen(k, ch, c.rate);
        ebur128_state* st = ebur128_init((unsigned)c.channels, (unsigned long)c.rate, EBUR128_MODE_I | EBUR128_MODE_SAMPLE_PEAK);
        ASSERT_NE(st, nullptr);
        if (c.channels == 1) ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
        ebur128_add_frames_float(st, x.data(), (size_t)n);
        double want = -HUGE_VAL, peak = 0, p1 = 0;
        ebur128_loudness_global(st, &want);
        for (int ch = 0; ch < c.channels; ++ch) {
            ebur128_sample_peak(st, (unsigned)ch, &p1);
            peak = std::max(peak, p1);
        }
        ebur128_destroy(&st);
        Meter m = meter_open(c.channels, c.rate);
        for (int64_t at = 0, step = 1; at < n; at += step, step = step * 3 % 9973 + 1)
            meter_add(m, x.data() + at * c.channels, std::min(step, n - at));
        Loudness l = meter_close(m);
        if (std::isfinite(want)) EXPECT_NEAR(l.lufs, want, 0.01) << c.name;
        else EXPECT_FALSE(std::isfinite(l.lufs)) << c.name << ": " << l.lufs;
        EXPECT_EQ(l.peak, peak) << c.name;
    }
}

// The meter packing the mix on its way (how a 24-bit WAV render writes it):
// the same figures, bit for bit, as without, and the same bytes as
// pack_pcm24, fed in uneven pieces across the 100 ms steps, overs and a
// NaN included; mono packs too.
TEST(Loudness, PackingAlongTheWayChangesNothing) {
    for (int channels : {2, 1}) {
        const int rate = 44100;
        const int64_t n = 3 * rate + 17;
        std::vector<float> x((size_t)(n * channels));
        std::mt19937 r(3);
        std::uniform_real_distribution<float> u(-0.7f, 0.7f);
        for (float& v : x) v = u(r);
        x[1000] = 1.5f;
        // The peak just before a NaN in the same channel, which must not
        // wipe it out; the meter's filters go NaN from there, and the
        // blocks after it are gated out.
        const size_t mid = x.size() / 2 / (size_t)channels * (size_t)channels;
        x[mid - (size_t)channels] = -3.0f;
        x[mid] = NAN;
        Meter plain = meter_open(channels, rate), packing = meter_open(channels, rate);
        std::vector<uint8_t> got((size_t)(n * channels) * 3 + 2), want((size_t)(n * channels) * 3);
        for (int64_t at = 0, step = 1; at < n; at += step, step = step * 7 % 12011 + 1) {
            const int64_t k = std::min(step, n - at);
            meter_add(plain, x.data() + at * channels, k);
            meter_add(packing, x.data() + at * channels, k, got.data() + at * channels * 3);
        }
        Loudness a = meter_close(plain), b = meter_close(packing);
        EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << channels << " channels: " << a.lufs << " " << b.lufs << ", peak "
                                               << a.peak << " " << b.peak;
        EXPECT_EQ(a.peak, 3.0);
        pack_pcm24(x.data(), x.size(), want.data());
        EXPECT_EQ(memcmp(got.data(), want.data(), want.size()), 0) << channels << " channels";
    }
}

// The deck's own 24-bit packing against libsndfile's conversion of the
// same floats with clipping on: overs, NaNs, values on the rounding edges
// of the dropped byte, and every kind of bit pattern, in a length that
// leaves a tail for the scalar path.
TEST(Pcm24, PacksAsLibsndfileConverts) {
    std::vector<float> x = {0.0f, -0.0f, 1.0f, -1.0f, 1.0000001f, -1.0000001f, 0.99999994f, -0.99999994f,
                            2.0f, -2.0f, INFINITY, -INFINITY, NAN, -NAN, 1e-30f, -1e-30f};
    for (int k = -600; k <= 600; ++k) x.push_back((float)k / 2147483648.0f);
    std::mt19937 r(7);
    std::uniform_real_distribution<float> u(-1.2f, 1.2f);
    for (int i = 0; i < 200000; ++i) x.push_back(u(r));
    for (int i = 0; i < 200000; ++i) {
        uint32_t b = (uint32_t)r();
        float v;
        memcpy(&v, &b, sizeof v);
        x.push_back(v);
    }
    x.push_back(0.5f);   // 400 000 + an odd count: a tail after the vectors
    std::string path = testing::TempDir() + "pcm24_ref.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    ASSERT_EQ(sf_writef_float(f, x.data(), (sf_count_t)x.size()), (sf_count_t)x.size());
    sf_close(f);
    std::ifstream in(path, std::ios::binary);
    std::string ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    ASSERT_GE(ref.size(), 3 * x.size());
    const char* want = ref.data() + ref.size() - 3 * x.size();   // the samples end the file
    std::vector<uint8_t> got(3 * x.size());
    pack_pcm24(x.data(), x.size(), got.data());
    int bad = 0;
    for (size_t i = 0; i < x.size() && bad < 10; ++i)
        if (memcmp(want + 3 * i, &got[3 * i], 3) != 0) {
            ++bad;
            ADD_FAILURE() << "sample " << i << " (" << x[i] << ") packed differently";
        }
}

}  // namespace
