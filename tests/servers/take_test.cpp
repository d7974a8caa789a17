// Takes through real sound servers, as on a desktop: the writer thread plays
// into a PulseAudio or PipeWire null sink (or JACK's dummy driver) through
// libasound's pulse (pipewire, jack) PCM, the capture thread reads a second source that a feeder
// plays a train of 1 kHz beeps into (50 ms every second), and track 1
// records it. Both ends run on the server's one clock, so the true drift is
// 0: after the first 3 s every beep must land 48 000 frames after the one
// before (within 8), keep its tone (1 kHz within 0.5 Hz), the input ring
// must neither run dry nor drop, and the reported drift must stay within
// 100 ppm.
//
// Servers run on the wall clock. A moment this machine held a thread off
// (a watcher at real-time priority logs them, and PipeWire logs its late
// cycles) may glitch a take through no fault of the engine: a glitch near
// one is reported, not failed on. Through PipeWire, where beeps land and
// their tone are reported only (see take()).
//
// The short form (8 s, output buffer 8192) runs by default; the long form
// is opt-in:
//   VEXDSP_SERVER_SECONDS=20 VEXDSP_SERVER_BUFFERS=8192,16384
//     ctest --test-dir build -R ServerTake -V
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "backend_linux/capture.h"
#include "backend_linux/writer.h"
#include "eng_parts.h"
#include "servers.h"

using namespace srv;

namespace {

const int SR = 48000, BLOCK = 256;

double env_num(const char* name, double def) {
    const char* v = getenv(name);
    return v && *v ? atof(v) : def;
}

std::vector<int> env_list(const char* name, int def) {
    std::vector<int> out;
    const char* v = getenv(name);
    std::stringstream ss(v && *v ? v : "");
    std::string x;
    while (std::getline(ss, x, ','))
        if (atoi(x.c_str()) > 0) out.push_back(atoi(x.c_str()));
    if (out.empty()) out.push_back(def);
    return out;
}

// The standard error stream in a file while it lives (the capture thread's
// lines).
struct ErrFile {
    std::string file;
    int saved;
    explicit ErrFile(const std::string& f) : file(f) {
        fflush(stderr);
        saved = dup(2);
        FILE* fp = fopen(f.c_str(), "w");
        dup2(fileno(fp), 2);
        fclose(fp);
    }
    ~ErrFile() {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
    std::string grep(const std::string& prefix) const {
        std::ifstream f(file);
        std::string l, out;
        while (std::getline(f, l))
            if (l.rfind(prefix, 0) == 0) out += l + "\n";
        return out;
    }
};

struct Sample {
    double t, head, drift, under, drop, fill, target;
};

struct Take {
    std::string report;        // figures for the closing lines
    std::vector<std::string> faults;     // unexplained: fail
    std::vector<std::string> excused;    // near a moment the machine stalled
};

enum class Server { Pulse, Jack, PipeWire };

// VEXDSP_SERVER_DUMP=FILE: every block's time, fill, smoothed fill, step
// and aim, taken by the writer right after each render.
struct Dump {
    double t;
    uint32_t fill;
    double fill_f, ratio;
    int target;
};
std::vector<Dump> dump_rows;
std::atomic<size_t> dump_n{0};
void dump_probe(Eng* g, double) {
    const size_t i = dump_n.load(std::memory_order_relaxed);
    if (i >= dump_rows.size()) return;
    dump_rows[i] = {now(), g->in->spsc.head.load() - g->in->spsc.tail.load(), g->in->fill_f, g->in->ratio, g->in->ring_target};
    dump_n.store(i + 1, std::memory_order_relaxed);
}

Take take(Server kind, int buffer, double seconds) {
    Take r;
    Scratch s;
    Pulse pulse(s);
    Jack jack(s);
    PipeWire pw(s);
    std::string why, out, line;
    Child feeder;
    write_beeps(s.path("beeps.wav"), seconds + 10);
    if (kind == Server::Pulse) {
        if (!pulse.start(&why)) {
            r.faults.push_back(why);
            return r;
        }
        use_alsa_conf(s, pulse.alsa_conf());
        out = "pa_out";
        line = "pa_line";
        if (!pulse.feed(feeder, s.path("beeps.wav"))) r.faults.push_back("paplay would not start");
    } else if (kind == Server::PipeWire) {
        if (!pw.start(&why)) {
            r.faults.push_back(why);
            return r;
        }
        use_alsa_conf(s, pw.alsa_conf());
        out = "pw_out";
        line = "pw_line";
        if (!pw.feed(feeder, s.path("beeps.wav"))) r.faults.push_back("pw-play would not start");
    } else {
        if (!jack.start(&why)) {
            r.faults.push_back(why);
            return r;
        }
        use_alsa_conf(s, jack.alsa_conf());
        for (const auto& e : jack.env()) putenv(strdup(e.c_str()));
        out = "j_out";
        line = "j_line";
        if (!jack.feed(feeder, s.path("beeps.wav"), s.path("asound.conf")))
            r.faults.push_back("the JACK feeder did not come up: " + jack.ports());
    }
    if (!r.faults.empty()) return r;

    ErrFile err(s.path("stderr.txt"));
    const char* dump = getenv("VEXDSP_SERVER_DUMP");
    if (dump) {
        dump_rows.assign((size_t)((seconds + 20) * SR / BLOCK), Dump{});
        dump_n.store(0);
        writer_probe.store(dump_probe);
    }
    Eng* g = eng_create(SR, BLOCK);
    float tp[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    tp[TP_ARM + 0] = 1.0f;
    tp[TP_IN + 0] = 0.0f;
    tp[TP_MON] = 0.0f;
    eng_tape_params(g, tp);
    std::vector<Sample> v;
    Stalls stalls;
    // jackd's own word that a client missed its cycle: the machine held its
    // real-time thread off for a period (5 ms), shorter than the watchers see.
    if (kind == Server::Jack) stalls.watch_log(s.path("jackd.log"), "JackEngine::XRun");
    if (kind == Server::PipeWire) stalls.watch_log(pw.log(), "client too slow");
    auto status = [&] {
        std::vector<double> o(TST_COUNT);
        eng_tape_status(g, o.data(), TST_COUNT);
        v.push_back({now(), o[TST_HEAD], o[TST_DRIFT], o[TST_IN_UNDERRUNS], o[TST_IN_DROPPED],
                     o[TST_RING_FILL], o[TST_RING_TARGET]});
    };
    auto wait = [](double sec, const std::function<bool()>& f) { return ts::wait_for(f, sec, 0.01); };
    bool ok = eng_start(g, out.c_str(), buffer) == 1 &&
              wait(10, [&] { return g->be->pcmh.load() != nullptr; });
    if (!ok) r.faults.push_back("the output did not open: " + std::string(eng_error(g)));
    ok = ok && eng_cap_open(g, line.c_str(), 2) == 1 &&
         wait(10, [&] { return g->tap->cap_open.load() == 1; });
    if (!ok && r.faults.empty())
        r.faults.push_back("the capture did not open: " + std::string(eng_cap_error(g)));
    std::vector<short> rec;
    std::string rates;
    if (ok) {
        const double end = now() + seconds * 3 + 10;
        eng_tape(g, TC_REC, 0);
        double t_a = 0;
        uint32_t rh_a = 0;
        int blocks_a = 0;
        do {
            sleep_s(0.02);
            status();
            if (!t_a && v.back().head >= 3.0 * SR) {
                t_a = now();
                rh_a = g->in->spsc.head.load();
                blocks_a = g->core.blocks.load();
            }
        } while (v.back().head < seconds * SR && now() < end);
        const double t_b = now();
        rates = "input " + std::to_string((int)((g->in->spsc.head.load() - rh_a) / (t_b - t_a))) +
                " frames/s, output " +
                std::to_string((int)((g->core.blocks.load() - blocks_a) * BLOCK / (t_b - t_a))) +
                " frames/s by the wall clock after 3 s";
        eng_tape(g, TC_STOP, 0);
        sleep_s(0.3);
        std::vector<double> o(TST_COUNT);
        eng_tape_status(g, o.data(), TST_COUNT);
        const int64_t hi = std::min<int64_t>((int64_t)o[TST_AT(0, TRK_LENGTH)], eng_tape_max(g));
        rec.assign(eng_tape_data(g, 0), eng_tape_data(g, 0) + hi);
        if (v.back().head < seconds * SR)
            r.faults.push_back("the tape did not reach the end of the take in time");
    }
    // A server that stopped taking sound holds the writer in its write for
    // good; ended, it lets the write fail and the writer stop.
    if (!ok || v.empty() || v.back().head < seconds * SR) {
        pulse.daemon.stop();
        jack.daemon.stop();
        pw.daemon.stop();
    }
    writer_stop(g);
    cap_stop(g);
    if (dump) {
        writer_probe.store(nullptr);
        FILE* f = fopen(dump, "w");
        for (size_t i = 0; f && i < dump_n.load(); ++i)
            fprintf(f, "%.6f %u %.1f %.6f %d\n", dump_rows[i].t, dump_rows[i].fill,
                    dump_rows[i].fill_f, (dump_rows[i].ratio - 1) * 1e6, dump_rows[i].target);
        if (f) fclose(f);
    }
    const int period = g->be->period_frames.load();
    const int cap_xruns = g->be->cap_xruns.load();
    eng_release(g);
    feeder.stop();
    if (v.empty()) return r;

    // Tape position (frames) <-> wall time, from the status samples.
    auto time_at = [&](double head) {
        for (size_t i = 1; i < v.size(); ++i)
            if (v[i].head >= head) return v[i - 1].t + (v[i].t - v[i - 1].t) * 0.5;
        return v.back().t;
    };
    // Input lost at a moment reaches the tape later by the input's delay
    // (the ring's fill and the capture buffer, under 0.2 s here): a stall
    // up to 0.3 s before the earlier beep can still fall between the two.
    auto stalled = [&](double head_a, double head_b) {
        return stalls.near(time_at(head_a), 0.5, 0) || stalls.near(time_at(head_b), 0.5, 0.3) ||
               [&] {
                   for (double x : stalls.times())
                       if (x > time_at(head_a) - 0.3 && x < time_at(head_b)) return true;
                   return false;
               }();
    };
    char b[256];
    auto note = [&](bool excused, const std::string& what) {
        (excused ? r.excused : r.faults).push_back(what);
    };
    const double settle = 3.0 * SR;
    // PipeWire's graph drops or delays whole quanta of sound on a busy
    // machine, also where neither a watcher nor its own log saw anything: a
    // loop of its own player and recorder, no engine in it, showed beeps
    // moved by whole quanta here under load, and takes moved beeps by 512
    // to 7 400 frames with nothing logged and the input ring running
    // smoothly. Where a beep lands or what tone a cut one shows is then the
    // server's: reported, not judged. Gaps, drops and drift stay judged.
    auto moved = [&](bool stalled_near, const std::string& what) {
        if (kind == Server::PipeWire && !stalled_near)
            r.excused.push_back(what + " (PipeWire's graph, not judged)");
        else
            note(stalled_near, what);
    };

    // Beeps.
    const Beeps bp = find_beeps(rec, SR);
    double dmax = 0, hz_lo = 1e9, hz_hi = 0;
    int checked = 0;
    for (size_t i = 1; i < bp.at.size(); ++i) {
        if (bp.at[i - 1] < settle) continue;
        const double d = bp.at[i] - bp.at[i - 1] - SR;
        checked++;
        dmax = std::max(dmax, std::fabs(d));
        if (std::fabs(d) > 8) {
            snprintf(b, sizeof b, "beep at %.2f s lands %+.1f frames off", bp.at[i] / SR, d);
            moved(stalled(bp.at[i - 1], bp.at[i]), b);
        }
    }
    for (size_t i = 0; i < bp.at.size(); ++i) {
        if (bp.at[i] < settle) continue;
        hz_lo = std::min(hz_lo, bp.hz[i]);
        hz_hi = std::max(hz_hi, bp.hz[i]);
        if (std::fabs(bp.hz[i] - 1000) > 0.5) {
            snprintf(b, sizeof b, "beep at %.2f s has a tone of %.2f Hz", bp.at[i] / SR, bp.hz[i]);
            moved(stalled(bp.at[i] - SR, bp.at[i] + SR), b);
        }
    }
    const int expect = (int)((seconds - 3.0) - 1.5);
    if (checked < expect) {
        snprintf(b, sizeof b, "only %d beep spacings after 3 s (at least %d expected)", checked,
                 expect);
        // A beep the graph lost is the graph's; none at all is not.
        if (checked > 0)
            moved(false, b);
        else
            note(false, b);
    }
    // Underruns and drops after the first 3 s; the drift over each second.
    double last_glitch = -1e9;
    const Sample* at3 = nullptr;
    for (size_t i = 1; i < v.size(); ++i) {
        if (v[i].head < settle) continue;
        if (!at3) at3 = &v[i - 1];
        if (v[i].under != v[i - 1].under || v[i].drop != v[i - 1].drop) {
            snprintf(b, sizeof b, "input %s at %.2f s (fill %.0f, aim %.0f)",
                     v[i].under != v[i - 1].under ? "ran dry" : "dropped frames", v[i].head / SR,
                     v[i].fill, v[i].target);
            note(stalls.near(v[i].t, 0.5, 0.3), b);
            last_glitch = v[i].head;
        }
    }
    double worst = 0, sum = 0;
    int secs = 0;
    for (double h0 = settle; h0 + SR <= v.back().head; h0 += SR) {
        double m = 0;
        int k = 0;
        for (const auto& x : v)
            if (x.head >= h0 && x.head < h0 + SR) {
                m += x.drift;
                k++;
            }
        if (!k) continue;
        m /= k;
        sum += m;
        secs++;
        worst = std::max(worst, std::fabs(m));
        if (std::fabs(m) > 100) {
            snprintf(b, sizeof b, "drift %+.0f ppm over the second at %.0f s", m, h0 / SR);
            // An underrun's silence is read back afterwards, faster.
            note(stalled(h0, h0 + SR) || (h0 > last_glitch && h0 - last_glitch < 10.0 * SR) ||
                     (last_glitch > h0 && last_glitch < h0 + SR),
                 b);
        }
    }
    const double under = at3 ? v.back().under - at3->under : 0, drop = at3 ? v.back().drop - at3->drop : 0;
    // Where on tape the machine stalled (seconds, each moment once).
    auto on_tape = [&](const std::vector<double>& times) {
        std::string at;
        char prev[32] = "";
        for (double x : times) {
            double h = -1;
            for (const auto& y : v)
                if (y.t >= x) {
                    h = y.head;
                    break;
                }
            char c[32];
            snprintf(c, sizeof c, "%.2f", h / SR);
            if (h < 0 || !strcmp(c, prev)) continue;
            at += (at.empty() ? " at " : ", ") + std::string(c);
            strcpy(prev, c);
        }
        return at;
    };
    const std::vector<double> logged = stalls.logged();
    const std::string stall_at = on_tape(stalls.times()) + " s" +
                                 (logged.empty() ? std::string()
                                                 : " (the server logged late clients" + on_tape(logged) + " s)");
    std::ostringstream o;
    o << "output buffer " << buffer << " (period " << period << "), " << seconds << " s: "
      << bp.at.size() << " beeps, largest spacing error after 3 s " << dmax << " frames, tone "
      << hz_lo << " .. " << hz_hi << " Hz, after 3 s: underruns " << under << ", dropped " << drop
      << " (in all " << v.back().under << ", " << v.back().drop << "), drift: 1 s means within "
      << worst << " ppm, mean " << (secs ? sum / secs : 0) << " ppm, fill/aim at the end "
      << v.back().fill << "/" << v.back().target << ", machine stalls " << stalls.times().size()
      << stall_at << ", " << rates << ", capture overruns " << cap_xruns << "\n"
      << err.grep("capture: ");
    r.report = o.str();
    return r;
}

void check(Server kind, const char* what) {
    if (kind == Server::PipeWire && !PipeWire::missing().empty()) {
        if (in_ci()) FAIL() << PipeWire::missing();
        GTEST_SKIP() << PipeWire::missing();
    }
    const double seconds = env_num("VEXDSP_SERVER_SECONDS", 8);
    for (int buffer : env_list("VEXDSP_SERVER_BUFFERS", 8192)) {
        SCOPED_TRACE(std::string(what) + ", output buffer " + std::to_string(buffer));
        const Take t = take(kind, buffer, seconds);
        printf("%s: %s", what, t.report.c_str());
        for (const auto& e : t.excused) printf("  (not judged) %s\n", e.c_str());
        for (const auto& f : t.faults) ADD_FAILURE() << f;
    }
}

}  // namespace

TEST(ServerTake, PulseNullSinks) { check(Server::Pulse, "PulseAudio"); }

TEST(ServerTake, JackDummyDriver) { check(Server::Jack, "JACK"); }

TEST(ServerTake, PipeWireNullSinks) { check(Server::PipeWire, "PipeWire"); }
