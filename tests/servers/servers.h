// Sound servers started privately by the tests: a PulseAudio daemon with two
// null sinks, a JACK server on its dummy driver and a PipeWire daemon with
// two null sinks, each with its own socket or name, configuration and
// runtime folder, stopped at the end. libasound reaches them through a
// configuration file of the test's own (its pulse and jack PCM plugins, from
// libasound2-plugins, and PipeWire's own pipewire PCM plugin).
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace srv {

double now();
void sleep_s(double s);

// A private folder, removed with its files at the end (kept when
// VEXDSP_SERVER_KEEP is set, for a look at the servers' logs).
struct Scratch {
    ts::ScratchDir scratch{"vexsrv"};
    const std::string dir = scratch.path();
    Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& text) const { ts::spit(path(name), text); }
};

// A child process with its own environment additions, its output in a log
// file. Stopped (TERM, then KILL after 5 s) when it goes out of scope.
struct Child {
    int pid = -1;
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log);
    bool running();
    void stop();
    ~Child() { stop(); }
};

// Runs a program to its end (at most timeout seconds) and returns its exit
// status (-1 when it could not run or timed out); its output goes to out.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        std::string* out, double timeout = 10);

// Whether a program of this name is on PATH.
bool have(const std::string& prog);

// PulseAudio with two null sinks at 48 kHz: "deckout" (what the engine
// plays into) and "deckline" (what a feeder plays into; its monitor is the
// line input). Both run on one clock, so a take through them has a true
// drift of 0.
struct Pulse {
    Scratch& s;
    Child daemon;
    std::string socket;
    explicit Pulse(Scratch& sc) : s(sc) {}
    // Starts the daemon and waits for its socket (false with why set).
    bool start(std::string* why);
    std::string server() const { return "unix:" + socket; }
    // libasound PCM definitions: pa_out (the engine's output), pa_line (the
    // line sink's monitor), pa_loop (the output sink's monitor: a loopback).
    std::string alsa_conf() const;
    // Plays a WAV file into the line sink.
    bool feed(Child& c, const std::string& wav);
    // The daemon's log: at the level it runs with, it holds a line with
    // "client too slow" for each cycle in which a client of its graph was
    // late (the graph ran on without that client's sound).
    std::string log() const { return s.path("pw/log"); }
};

// jackd on its dummy driver (no sound card), 48 kHz, under a name of its own.
struct Jack {
    Scratch& s;
    Child daemon;
    std::string name;
    int period;
    explicit Jack(Scratch& sc, int per = 256) : s(sc), period(per) {}
    bool start(std::string* why);
    std::vector<std::string> env() const;
    // PCMs through a plug (the jack PCM speaks FLOAT_LE only): j_out (the
    // engine's output, client vexout, to the dummy's playback ports), j_line
    // (client vexline, fed by the client vexfeed), j_loop (client vexin,
    // reading vexout's ports: a loopback), j_feed (client vexfeed).
    std::string alsa_conf() const;
    bool feed(Child& c, const std::string& wav, const std::string& conf);
    // Waits until the named port exists.
    bool wait_port(const std::string& port, double seconds);
    std::string ports();
};

// PipeWire with two null sinks at 48 kHz, "deckout" and "deckline" (as on
// PulseAudio above), and wireplumber, which links each stream to the node it
// names, on a session bus of its own (it will not run without one). The
// ALSA side loads the pipewire PCM plugin by path: its Debian package
// conflicts with pulseaudio, so tools/install-deps.sh takes the plugin alone
// out of it.
struct PipeWire {
    Scratch& s;
    // Stopped in reverse: the session manager, the daemon, the bus.
    Child bus, daemon, session;
    std::string socket, plugin;
    std::string out_serial, line_serial;  // the sinks' serial numbers
    explicit PipeWire(Scratch& sc) : s(sc) {}
    // What this machine lacks for it ("" when nothing).
    static std::string missing();
    bool start(std::string* why);
    // PCMs: pw_out (the engine's output, into deckout), pw_loop (deckout's
    // monitor: a loopback), pw_line (deckline's monitor, the line input).
    std::string alsa_conf() const;
    // Plays a WAV file into the line sink.
    bool feed(Child& c, const std::string& wav);
    // The daemon's log: at the level it runs with, it holds a line with
    // "client too slow" for each cycle in which a client of its graph was
    // late (the graph ran on without that client's sound).
    std::string log() const { return s.path("pw/log"); }
};

// Whether the tests run under CI (CI=true), where every server is installed
// and a missing one is a fault rather than a reason to skip.
bool in_ci();

// Uses this configuration file for every later libasound open in the process.
void use_alsa_conf(const Scratch& s, const std::string& text);

// Notes the moments this machine held a thread off: one watcher wakes every
// 2 ms at the real-time priority of the servers' own threads and logs each
// time it woke more than late_ms late; another does the same at normal
// priority, as the sound plugins' threads in the clients run, with
// plain_late_ms. Glitches near such a moment are the machine's, not the
// engine's.
struct Stalls {
    explicit Stalls(double late_ms = 12, double plain_late_ms = 40);
    ~Stalls();
    // Also notes each moment a line holding `text` appears in the log file
    // `log`: a server's own word that one of its threads was held off.
    void watch_log(const std::string& log, const std::string& text);
    std::vector<double> times();  // monotonic seconds, all of them
    std::vector<double> logged();  // those the log gave
    bool near(double t, double before, double after);
    struct Impl;
    Impl* p;
};

// A WAV file of 1 kHz beeps: 50 ms every second (amplitude 0.5, stereo,
// 16-bit, 48 kHz), the first starting after lead seconds.
void write_beeps(const std::string& path, double seconds, double lead = 0.25);
// A mono 16-bit click track: a short click every `every` frames.
std::vector<short> click_track(int frames, int every);

// What a recording of the beep train shows: each beep's place on tape
// (energy centroid, frames, to a fraction) and its tone (from zero
// crossings in its middle, Hz).
struct Beeps {
    std::vector<double> at;
    std::vector<double> hz;
};
Beeps find_beeps(const std::vector<short>& tape, int sr);

}  // namespace srv
