// Private sound servers for the tests; see servers.h.
#include "servers.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

// Runs private PulseAudio, JACK and PipeWire servers as child processes, waits until each one
// answers, and writes the ALSA configuration that leads test streams to them. Processes are
// started through Child, and run() builds on it for commands that finish by themselves. A server
// has to be started before its socket, name or sink serials are used, since start() fills these
// in. The rest makes and finds test signals, and runs watcher threads that note when the machine
// held a thread off, so that a test can tell a late machine from a real fault.
extern char** environ;

namespace srv {

// Steady clock, so a change of the wall clock can't shorten or stretch a timeout; only differences
// between two values mean anything.
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The variable only has to exist: an empty value keeps the folder too.
Scratch::Scratch() {
    if (getenv("VEXDSP_SERVER_KEEP")) scratch.keep();
}

namespace {

// The inherited environment with add laid over it. An inherited entry whose name is also in add is
// dropped, so the child doesn't get two values for one name: with HOME=/x in add, the inherited
// HOME goes and HOME=/x is appended. Names repeated within add itself are not merged.
std::vector<std::string> merged_env(const std::vector<std::string>& add) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string key = kv.substr(0, kv.find('='));
        bool replaced = false;
        for (const auto& a : add) replaced = replaced || a.substr(0, a.find('=')) == key;
        if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

// The null-terminated pointer array that posix_spawnp takes. The pointers lead into v's own
// strings, so v must outlive the result and stay unchanged meanwhile.
std::vector<char*> cstrs(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Spawns argv with env laid over the inherited environment, with no input and with both output
// streams in log. Returns as soon as the process exists; whether it is ready is for the caller to
// find out. argv needs at least the program's name, and pid changes only on success.
bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& log) {
    std::vector<std::string> a = argv, e = merged_env(env);
    std::vector<char*> av = cstrs(a), ev = cstrs(e);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Appending lets the log already exist, as run()'s temporary file does, and keeps what an
    // earlier process wrote there.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so stderr is duplicated from the log and not
    // from the parent's stdout.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Its own process group, so that a stop reaches whatever it started.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's own pid, which is why stop() can signal
    // -pid.
    posix_spawnattr_setpgroup(&at, 0);
    pid_t p = -1;
    const int rc = posix_spawnp(&p, av[0], &fa, &at, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) return false;
    pid = p;
    return true;
}

// Also reaps a child that has ended. Its pid is then forgotten, because the system may give the
// number to another process, which a later stop() would otherwise signal.
bool Child::running() {
    if (pid <= 0) return false;
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return false;
    }
    return true;
}

// Asks the whole group to end, then forces it. Does nothing when no child was started or it was
// already reaped.
void Child::stop() {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    int st;
    // 500 looks 10 ms apart give the child about 5 s to shut down before SIGKILL.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &st, 0);
    pid = -1;
}

// Runs a command to its end and returns its exit status, or -1 when it could not start, was ended
// by a signal or outlasted timeout. Once the command has started, out receives stdout and stderr
// mixed, after a timeout too, with whatever had been written by then.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::string* out, double timeout) {
    char tmpl[] = "/tmp/vexsrv-run.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    // Only the unique name is needed: the child opens the file again by itself.
    close(fd);
    Child c;
    if (!c.start(argv, env, tmpl)) {
        unlink(tmpl);
        return -1;
    }
    const double end = now() + timeout;
    int st = 0, rc = -1;
    for (;;) {
        const pid_t w = waitpid(c.pid, &st, WNOHANG);
        if (w == c.pid) {
            // Already reaped, so the destructor must find no pid left to signal.
            c.pid = -1;
            rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (now() > end) break;  // the Child's destructor ends it
        usleep(5000);
    }
    if (out) {
        std::ifstream f(tmpl);
        std::stringstream ss;
        ss << f.rdbuf();
        *out = ss.str();
    }
    // After a timeout the child may still hold the file open; removing the name is fine then, and
    // the data goes when the last descriptor closes.
    unlink(tmpl);
    return rc;
}

// Looks through PATH as a shell would, without running anything; with PATH unset, two usual
// folders stand in for it.
bool have(const std::string& prog) {
    const char* path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(ss, d, ':'))
        if (access((d + "/" + prog).c_str(), X_OK) == 0) return true;
    return false;
}

namespace {

// Whether something accepts connections on the socket. The file's existence would not be enough,
// since it can be there with no server listening. The connection is closed at once.
bool can_connect(const std::string& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and the last byte is never written, so the path stays
    // terminated. It has to fit in sun_path to name the right socket.
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    const bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// The last 600 bytes of a log, for failure messages; a file that can't be read gives an empty
// string.
std::string tail(const std::string& file) {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string t = ss.str();
    return t.size() > 600 ? t.substr(t.size() - 600) : t;
}

}  // namespace

// Brings up a daemon with two null sinks: deckout for the program's output and deckline for sound
// that feed() plays in. False with why set when it is not installed, would not start, or did not
// accept a connection within 20 s.
bool Pulse::start(std::string* why) {
    if (!have("pulseaudio")) {
        *why = "pulseaudio is not installed (tools/install-deps.sh installs it)";
        return false;
    }
    const std::string d = s.path("pulse");
    // The parent folder has to be made before the two inside it.
    mkdir(d.c_str(), 0700);
    mkdir((d + "/run").c_str(), 0700);
    mkdir((d + "/config").c_str(), 0700);
    socket = d + "/native";
    s.put("pulse/default.pa",
          "load-module module-native-protocol-unix socket=" + socket + " auth-anonymous=1\n"
          "load-module module-null-sink sink_name=deckout rate=48000 channels=2\n"
          "load-module module-null-sink sink_name=deckline rate=48000 channels=2\n");
    // Home, runtime and configuration folders all lie in the scratch folder, which keeps the
    // daemon away from the user's own PulseAudio files.
    const std::vector<std::string> env = {"HOME=" + d, "XDG_RUNTIME_DIR=" + d + "/run",
                                          "XDG_CONFIG_HOME=" + d + "/config"};
    // Without daemonizing, the server remains the process that Child knows, so running() and
    // stop() act on it and its stderr lands in the log. The negative idle time keeps it up while
    // no client is connected.
    if (!daemon.start({"pulseaudio", "-n", "-F", d + "/default.pa", "--exit-idle-time=-1",
                       "--daemonize=no", "--system=false", "--use-pid-file=no",
                       "--log-target=stderr", "--log-level=warning"},
                      env, d + "/log")) {
        *why = "pulseaudio would not start";
        return false;
    }
    // Whether it came up is what the last look saw: a second look could
    // fail on its own on a busy machine.
    bool up = false;
    // Also ends when the daemon exits, so a failed start doesn't use up the whole 20 s.
    ts::wait_for([&] { return (up = can_connect(socket)) || !daemon.running(); }, 20, 0.02);
    if (!up) {
        *why = "pulseaudio did not come up: " + tail(d + "/log");
        return false;
    }
    return true;
}

// pa_out plays into deckout, pa_loop records what deckout plays, and pa_line records what feed()
// plays into deckline. Needs the socket path that start() sets.
std::string Pulse::alsa_conf() const {
    const std::string srv = "server \"unix:" + socket + "\"; ";
    return "pcm.pa_out { type pulse; " + srv + "device \"deckout\" }\n"
           "pcm.pa_line { type pulse; " + srv + "device \"deckline.monitor\" }\n"
           "pcm.pa_loop { type pulse; " + srv + "device \"deckout.monitor\" }\n";
}

// Returns once the player is spawned, not when its sound arrives. The sound goes to deckline, so
// pa_line hears it and pa_loop does not.
bool Pulse::feed(Child& c, const std::string& wav) {
    return c.start({"paplay", "--server=unix:" + socket, "-d", "deckline", wav}, {},
                   s.path("pulse/feed.log"));
}

// Starts jackd on its dummy driver, which needs no sound card, and takes it as up once its first
// playback port is listed.
bool Jack::start(std::string* why) {
    if (!have("jackd")) {
        *why = "jackd is not installed (tools/install-deps.sh installs jackd2)";
        return false;
    }
    // The process id separates test programs running side by side, and the counter separates
    // servers within one: process 1234 names its first vexsrv1234x0 and its next vexsrv1234x1.
    static std::atomic<int> seq{0};
    name = "vexsrv" + std::to_string(getpid()) + "x" + std::to_string(seq++);
    if (!daemon.start({"jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p",
                       std::to_string(period)},
                      {"JACK_NO_AUDIO_RESERVATION=1"}, s.path("jackd.log"))) {
        *why = "jackd would not start";
        return false;
    }
    // Whether it came up is what the last look saw: a second jack_lsp could
    // fail on its own on a busy machine.
    bool up = false;
    // ports() goes through env(), so name must be set by now. Each look runs jack_lsp, which may
    // itself take up to 10 s.
    ts::wait_for(
        [&] { return (up = ports().find("system:playback_1") != std::string::npos) || !daemon.running(); },
        20, 0.05);
    if (!up) {
        *why = "jackd did not come up: " + tail(s.path("jackd.log"));
        return false;
    }
    return true;
}

// Sends a client to this server by name, and stops it from starting a server of its own when this
// one is gone.
std::vector<std::string> Jack::env() const {
    return {"JACK_DEFAULT_SERVER=" + name, "JACK_NO_START_SERVER=1"};
}

// A failed jack_lsp and a server without ports both give an empty string, so callers just search
// the text and try again.
std::string Jack::ports() {
    std::string out;
    if (run({"jack_lsp"}, env(), &out, 10) != 0) return "";
    return out;
}

bool Jack::wait_port(const std::string& port, double seconds) {
    return ts::wait_for([&] { return ports().find(port) != std::string::npos; }, seconds, 0.05);
}

// The capture devices name the ports of other clients: j_loop reads from vexout, the client j_out
// makes, and j_line from vexfeed, the client j_feed makes. The plug layer over each raw device
// converts sample format and rate to what JACK uses.
std::string Jack::alsa_conf() const {
    auto pair = [](const std::string& a, const std::string& b) {
        return "{ 0 \"" + a + "\" 1 \"" + b + "\" }";
    };
    const std::string sys = pair("system:playback_1", "system:playback_2");
    return "pcm.j_out_raw { type jack; name \"vexout\"; playback_ports " + sys + " }\n"
           "pcm.j_out { type plug; slave.pcm \"j_out_raw\" }\n"
           "pcm.j_feed_raw { type jack; name \"vexfeed\"; playback_ports " + sys + " }\n"
           "pcm.j_feed { type plug; slave.pcm \"j_feed_raw\" }\n"
           "pcm.j_line_raw { type jack; name \"vexline\"; capture_ports " +
           pair("vexfeed:out_000", "vexfeed:out_001") + " }\n"
           "pcm.j_line { type plug; slave.pcm \"j_line_raw\" }\n"
           "pcm.j_loop_raw { type jack; name \"vexin\"; capture_ports " +
           pair("vexout:out_000", "vexout:out_001") + " }\n"
           "pcm.j_loop { type plug; slave.pcm \"j_loop_raw\" }\n";
}

// conf is the path of a file holding alsa_conf(). Waits for the player's second port, so that a
// j_line opened afterwards finds both channels to connect to. When the port doesn't show up in 10
// s the result is false, but the player is still c's to stop.
bool Jack::feed(Child& c, const std::string& wav, const std::string& conf) {
    std::vector<std::string> e = env();
    e.push_back("ALSA_CONFIG_PATH=" + conf);
    if (!c.start({"aplay", "-q", "-D", "j_feed", wav}, e, s.path("feed.log"))) return false;
    return wait_port("vexfeed:out_001", 10);
}

bool in_ci() {
    const char* ci = getenv("CI");
    return ci && std::string(ci) == "true";
}

namespace {

// Where the pipewire PCM plugin may be: VEXDSP_PIPEWIRE_ALSA_PLUGIN names
// it outright; else the folder tools/install-deps.sh puts it in, then
// libasound's own plugin folder (where pipewire-alsa installs it).
std::string find_pipewire_plugin() {
    const char* e = getenv("VEXDSP_PIPEWIRE_ALSA_PLUGIN");
    // A path given outright is final: if it can't be read the answer is "not found", and the
    // folders are not tried.
    if (e && *e) return access(e, R_OK) == 0 ? e : "";
    std::stringstream ss(VEXDSP_PIPEWIRE_ALSA_DIRS);
    std::string d;
    while (std::getline(ss, d, ':')) {
        const std::string f = d + "/libasound_module_pcm_pipewire.so";
        if (!d.empty() && access(f.c_str(), R_OK) == 0) return f;
    }
    return "";
}

}  // namespace

// Names the first thing lacking, or returns an empty string when all is there; start() hands the
// text on as its reason.
std::string PipeWire::missing() {
    for (const char* p : {"pipewire", "wireplumber", "dbus-daemon", "pw-cli", "pw-play"})
        if (!have(p)) return std::string(p) + " is not installed (tools/install-deps.sh installs it)";
    if (find_pipewire_plugin().empty())
        return "libasound's pipewire plugin was not found in " + std::string(VEXDSP_PIPEWIRE_ALSA_DIRS) +
               " (tools/install-deps.sh puts it there)";
    return "";
}

// Brings up a message bus, the daemon and the session manager, each one only after the one before
// it answers, then looks up the serial numbers of the two sinks. After a failure the parts already
// started still belong to their Child members.
bool PipeWire::start(std::string* why) {
    *why = missing();
    if (!why->empty()) return false;
    plugin = find_pipewire_plugin();
    const std::string d = s.path("pw");
    // Parents come before their subfolders, and the empty entry is the pw folder itself.
    for (const char* sub : {"", "/run", "/state", "/config", "/config/wireplumber",
                            "/config/wireplumber/main.lua.d", "/config/wireplumber/bluetooth.lua.d"})
        mkdir((d + sub).c_str(), 0700);
    socket = d + "/run/pipewire-0";
    const std::string bus_sock = d + "/bus";
    s.put("pw/bus.conf",
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>session</type><listen>unix:path=" + bus_sock + "</listen>\n"
          "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // The daemon's whole configuration, so that nothing of the machine's or
    // the user's own comes in: the modules a session needs, a dummy driver
    // for when nothing plays, and the two sinks.
    auto sink = [](const char* name) {
        return std::string("  { factory = adapter args = { factory.name = support.null-audio-sink node.name = ") +
               name + " media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000"
               " object.linger = true } }\n";
    };
    s.put("pw/pipewire.conf",
          "context.properties = { core.daemon = true core.name = pipewire-0 support.dbus = false\n"
          "  default.clock.rate = 48000 default.clock.allowed-rates = [ 48000 ] }\n"
          "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert\n"
          "  support.* = support/libspa-support }\n"
          "context.modules = [\n"
          "  { name = libpipewire-module-rt flags = [ ifexists nofail ] }\n"
          "  { name = libpipewire-module-protocol-native }\n"
          "  { name = libpipewire-module-metadata }\n"
          "  { name = libpipewire-module-spa-node-factory }\n"
          "  { name = libpipewire-module-client-node }\n"
          "  { name = libpipewire-module-client-device }\n"
          "  { name = libpipewire-module-access }\n"
          "  { name = libpipewire-module-adapter }\n"
          "  { name = libpipewire-module-link-factory }\n"
          "  { name = libpipewire-module-session-manager }\n"
          "]\n"
          "context.objects = [\n"
          "  { factory = spa-node-factory args = { factory.name = support.node.driver\n"
          "    node.name = Dummy-Driver node.group = pipewire.dummy priority.driver = 20000 } }\n" +
              sink("deckout") + sink("deckline") + "]\n");
    // The session manager leaves sound cards, cameras and bluetooth alone:
    // a developer's machine has them, and the desktop's own server uses them.
    s.put("pw/config/wireplumber/main.lua.d/51-vexsrv.lua",
          "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
    s.put("pw/config/wireplumber/bluetooth.lua.d/51-vexsrv.lua", "bluez_monitor.enabled = false\n");
    // Shared by all three processes: it points them at the private bus, socket and folders instead
    // of the desktop's.
    const std::vector<std::string> env = {
        "HOME=" + d, "XDG_RUNTIME_DIR=" + d + "/run", "PIPEWIRE_RUNTIME_DIR=" + d + "/run",
        "PIPEWIRE_REMOTE=" + socket, "XDG_CONFIG_HOME=" + d + "/config", "XDG_STATE_HOME=" + d + "/state",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_sock};
    // Starts one part, with more in its environment, and waits until ok()
    // holds (false, with why set, when it would not start or ended first).
    auto launch = [&](Child& c, const std::vector<std::string>& argv, const std::string& log,
                      const std::function<bool()>& ok, const std::vector<std::string>& more) {
        // more is appended, not merged, so it must not repeat a name already in env.
        std::vector<std::string> e = env;
        e.insert(e.end(), more.begin(), more.end());
        if (!c.start(argv, e, log)) {
            *why = argv[0] + " would not start";
            return false;
        }
        bool up = false;
        // Ends early when the process exits; up then tells the two outcomes apart.
        ts::wait_for([&] { return (up = ok()) || !c.running(); }, 20, 0.02);
        if (!up) *why = argv[0] + " did not come up: " + tail(log);
        return up;
    };
    // The session manager is up once it has made its "default" metadata.
    auto managed = [&] {
        // The quotes are part of the search, so a longer name that merely begins with default does
        // not match.
        std::string o;
        return run({"pw-cli", "-r", socket, "ls", "Metadata"}, {}, &o, 10) == 0 &&
               o.find("\"default\"") != std::string::npos;
    };
    // The || chain sets the order: a part that fails stops the ones after it from starting, and
    // why keeps the reason of that part.
    if (!launch(bus, {"dbus-daemon", "--config-file=" + d + "/bus.conf", "--nofork", "--nopidfile"},
                d + "/bus.log", [&] { return can_connect(bus_sock); }, {}) ||
        // At the info level the daemon logs its late cycles (log()).
        !launch(daemon, {"pipewire", "-c", d + "/pipewire.conf"}, d + "/log",
                [&] { return can_connect(socket); }, {"PIPEWIRE_DEBUG=3"}) ||
        !launch(session, {"wireplumber"}, d + "/wireplumber.log", managed, {}))
        return false;
    // The session manager links a capture stream to a sink's monitor only
    // when the stream names the sink by its serial number (by name it looks
    // for a source of that name, finds none and takes the default).
    std::string nodes;
    // The exit status isn't needed: a failed listing leaves the serials empty, which is caught
    // below.
    run({"pw-cli", "-r", socket, "ls", "Node"}, {}, &nodes, 10);
    std::stringstream ss(nodes);
    std::string l, serial;
    // Each node starts with an id line, which clears serial so that a node without one can't take
    // its predecessor's. After an id line, object.serial = "42" and then node.name = "deckout"
    // give out_serial 42. This relies on the serial being listed before the name.
    while (std::getline(ss, l)) {
        std::smatch m;
        if (std::regex_search(l, m, std::regex("^\\s*id [0-9]+,"))) serial.clear();
        if (std::regex_search(l, m, std::regex("object\\.serial = \"([0-9]+)\""))) serial = m[1];
        if (std::regex_search(l, m, std::regex("node\\.name = \"(deckout|deckline)\""))) {
            (m[1] == "deckout" ? out_serial : line_serial) = serial;
        }
    }
    if (out_serial.empty() || line_serial.empty()) {
        *why = "pipewire does not list its sinks: " + nodes;
        return false;
    }
    return true;
}

// Playback finds its sink by name, while the captures use the serials that start() looked up, so
// it has to run after start(). The first line gives the plugin's full path, since it may lie
// outside libasound's own folder.
std::string PipeWire::alsa_conf() const {
    const std::string srv = "type pipewire; server \"" + socket + "\"; ";
    return "pcm_type.pipewire { lib \"" + plugin + "\" }\n"
           "pcm.pw_out { " + srv + "playback_node \"deckout\" }\n"
           "pcm.pw_loop { " + srv + "capture_node \"" + out_serial + "\" }\n"
           "pcm.pw_line { " + srv + "capture_node \"" + line_serial + "\" }\n";
}

// Returns once the player is spawned; its sound goes to deckline, which pw_line records.
bool PipeWire::feed(Child& c, const std::string& wav) {
    // PipeWire's own player, which reads the file in its real-time thread:
    // through aplay, at normal priority, a beep came 1 502 frames late on a
    // busy machine while the engine's input saw no gap.
    return c.start({"pw-play", "-R", socket, "--target", "deckline", wav}, {}, s.path("pw/feed.log"));
}

// Changes the environment of the whole process, so call it while no other thread reads it.
// Children started later inherit the path, and the scratch folder must last as long as they or
// libasound use the file.
void use_alsa_conf(const Scratch& s, const std::string& text) {
    s.put("asound.conf", text);
    // A new path makes libasound read its configuration again.
    setenv("ALSA_CONFIG_PATH", s.path("asound.conf").c_str(), 1);
}

// What the watcher threads share. m guards t and from_log, and stop ends the loops at their next
// wake-up.
struct Stalls::Impl {
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<double> t, from_log;
    std::thread rt, plain, log;
    // Wakes every 2 ms and logs each time it woke more than late seconds late.
    void watch(double late) {
        double prev = now();
        while (!stop.load()) {
            sleep_s(0.002);
            const double t1 = now();
            // With late at 0.01 s, a gap above 12 ms between two wake-ups counts. What is noted is
            // the last time the thread was on time, so the entry marks the start of the stall and
            // not its end.
            if (t1 - prev > 0.002 + late) {
                std::lock_guard<std::mutex> l(m);
                t.push_back(prev);
            }
            // Takes the time read above and not a fresh one, so any wait for the lock counts
            // towards the next gap.
            prev = t1;
        }
    }
    // Reads what the log gained every 10 ms; a complete line holding text
    // is noted at the time it was seen.
    void watch_log(const std::string& file, const std::string& text) {
        // Holds the unfinished last line between reads: after "abc\nde" the first line is checked
        // and "de" waits for its rest.
        std::string part;
        // Starts at the beginning of the file, so matching lines written before the watch began
        // are noted too, at the time they are read.
        long at = 0;
        while (!stop.load()) {
            sleep_s(0.01);
            std::ifstream f(file, std::ios::binary);
            // A log that doesn't exist yet is simply tried again in the next round.
            if (!f) continue;
            f.seekg(at);
            std::string more((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            at += (long)more.size();
            part += more;
            size_t nl;
            while ((nl = part.find('\n')) != std::string::npos) {
                if (part.substr(0, nl).find(text) != std::string::npos) {
                    std::lock_guard<std::mutex> l(m);
                    t.push_back(now());
                    // Goes into both lists under one lock, so log events also count in times() and
                    // near().
                    from_log.push_back(t.back());
                }
                part.erase(0, nl + 1);
            }
        }
    }
};

// Both limits are in milliseconds. Two threads run the same loop at different priorities and share
// one list, so a stall that holds off both may be noted twice.
Stalls::Stalls(double late_ms, double plain_late_ms) : p(new Impl) {
    // At the priority of the servers' own real-time threads (PulseAudio's
    // sink threads run at 5, JACK's at 10): what holds them off holds it
    // off too.
    p->rt = std::thread([this, late_ms] {
        sched_param sp{};
        sp.sched_priority = 5;
        // Where real-time priority is refused, the thread keeps its normal priority and watches
        // all the same.
        pthread_setschedparam(pthread_self(), SCHED_RR, &sp);  // best effort
        p->watch(late_ms / 1000.0);
    });
    // At normal priority, as the sound plugins' own threads in the clients
    // run (the pulse plugin's mainloop thread): a busy machine holds them
    // off while every real-time thread runs on time, and the server's
    // buffering moves with them.
    p->plain = std::thread([this, plain_late_ms] { p->watch(plain_late_ms / 1000.0); });
}

void Stalls::watch_log(const std::string& log, const std::string& text) {
    // Only the first call starts a thread; later ones change nothing, even with another file. The
    // strings are captured by copy, so the caller's may go away.
    if (!p->log.joinable()) p->log = std::thread([this, log, text] { p->watch_log(log, text); });
}

Stalls::~Stalls() {
    // The flag comes before the joins, which would otherwise never return, and the joins come
    // before the delete because the threads use the shared state until they end.
    p->stop.store(true);
    p->rt.join();
    p->plain.join();
    if (p->log.joinable()) p->log.join();
    delete p;
}

// A copy, so it can be read while the watch goes on. Several threads add to the list and stalls
// are noted by their start, so it need not be in order of time.
std::vector<double> Stalls::times() {
    std::lock_guard<std::mutex> l(p->m);
    return p->t;
}

// Just the moments seen in the log, a part of what times() returns.
std::vector<double> Stalls::logged() {
    std::lock_guard<std::mutex> l(p->m);
    return p->from_log;
}

// Whether t falls around a noted moment, both ends excluded: with a stall at 10, before 0.5 and
// after 2, any t between 9.5 and 12 counts.
bool Stalls::near(double t, double before, double after) {
    for (double x : times())
        if (t > x - before && t < x + after) return true;
    return false;
}

// Writes a 16-bit stereo WAV with a 50 ms beep of 1 kHz at half scale, the first after lead
// seconds and then one each second: a lead of 0.5 puts them at 0.5 s, 1.5 s and so on. A file that
// can't be opened is left unwritten without a report.
void write_beeps(const std::string& path, double seconds, double lead) {
    const int sr = 48000;
    const long n = (long)(seconds * sr);
    std::vector<short> d((size_t)(2 * n), 0);
    const long start = (long)(lead * sr);
    for (long i = start; i < n; ++i) {
        const long k = (i - start) % sr;
        // 2400 frames are 50 whole cycles of 48 frames, so each beep starts and ends near zero and
        // makes no click.
        if (k < 2400) {
            const short v = (short)std::lround(0.5 * 32767 * std::sin(2 * M_PI * 1000.0 * k / sr));
            d[(size_t)(2 * i)] = d[(size_t)(2 * i + 1)] = v;
        }
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    // Writes the bytes in the machine's own order, which matches WAV's on a little-endian machine.
    auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    const uint32_t bytes = (uint32_t)(d.size() * 2);
    fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36, plus the samples.
    u32(36 + bytes);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(2);
    u32(sr);
    u32(sr * 4);
    u16(4);
    u16(16);
    fwrite("data", 1, 4, f);
    u32(bytes);
    fwrite(d.data(), 2, d.size(), f);
    fclose(f);
}

// Mono clicks of 96 frames (2 ms at 48 kHz), the first at every / 2. With 480000 frames and every
// at 24000 they start at 12000, 36000 and so on up to 468000, 20 in all. A click that would not
// fit before the end is left out. every must be above 0, or the loop would not advance.
std::vector<short> click_track(int frames, int every) {
    std::vector<short> d((size_t)frames, 0);
    for (int at = every / 2; at + 96 < frames; at += every)
        for (int k = 0; k < 96; ++k) {
            // The window rises from 0 to 1 at k = 48 and falls again evenly, over six cycles of 3
            // kHz, so the click's energy is centred 48 frames after its start. That gives a
            // centroid a well-defined point to find.
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * k / 96.0);
            d[(size_t)(at + k)] = (short)std::lround(12000 * w * std::sin(2 * M_PI * 3000.0 * k / 48000));
        }
    return d;
}

// Finds beeps like those of write_beeps in a mono recording, giving for each its energy centroid
// in frames (at) and its tone (hz). The centroid weighs the whole beep, so it is finer than the
// frame where the threshold is first passed.
Beeps find_beeps(const std::vector<short>& tape, int sr) {
    Beeps b;
    int pk = 0;
    for (short x : tape) pk = std::max(pk, std::abs((int)x));
    // Too quiet to hold a beep; an empty tape ends here as well.
    if (pk < 1000) return b;
    // Relative to the loudest sample, so the recording's level doesn't matter: a peak of 16000
    // gives 4000.
    const int thr = pk / 4;
    const long len = sr / 20;  // 50 ms
    const long n = (long)tape.size();
    for (long i = 0; i < n; ++i) {
        if (std::abs((int)tape[(size_t)i]) <= thr) continue;
        // The beep with 5 ms to spare on either side; at 48 kHz that is from i - 240 to i + 2640.
        const long a = i - sr / 200, e = i + len + sr / 200;
        // The beep begins too near the start of the tape to be measured whole, so it is passed
        // over like one already found.
        if (a < 0) {
            i += sr / 2;
            continue;
        }
        // This beep runs past the end, and so would any later one.
        if (e >= n) break;
        double w = 0, m = 0;
        for (long k = a; k < e; ++k) {
            const double x = tape[(size_t)k];
            w += x * x;
            m += x * x * (double)k;
        }
        // Zero crossings in the middle of the beep give its tone.
        std::vector<double> zc;
        // Only the middle 80 % is used, away from the edges of the beep, where its level changes.
        for (long k = i + len / 10; k < i + len * 9 / 10; ++k) {
            const double x0 = tape[(size_t)k], x1 = tape[(size_t)k + 1];
            // A straight line between the two samples places the crossing within the frame: -300
            // followed by 100 gives k + 0.75.
            if ((x0 < 0) != (x1 < 0) && x0 != x1) zc.push_back((double)k + x0 / (x0 - x1));
        }
        // w can't be 0, since the window holds a sample above the threshold, which is at least 250
        // here.
        b.at.push_back(m / w);
        // Crossings are half a cycle apart: 81 of them over 1920 frames make 40 cycles, which at
        // 48 kHz is 1000 Hz. With fewer than three the tone is given as 0.
        b.hz.push_back(zc.size() > 2 ? (double)(zc.size() - 1) / 2.0 / (zc.back() - zc.front()) * sr : 0);
        // Jumps half a second, past the rest of this beep, so it isn't found twice; beeps closer
        // together than that would be missed.
        i += sr / 2;
    }
    return b;
}

}  // namespace srv
