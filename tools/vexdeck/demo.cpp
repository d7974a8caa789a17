// The built-in demo: six bars of generated bass, drums, chords and a lead
// line, with settings that use every effect and the metronome.
#include "deck.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Synthesises four mono tracks in memory and saves them as a new session. Each track is a Gen with
// its own float buffer: tone, kick and hiss add into it at given times, and to_tape scales the
// finished sum to 16 bits, so it has to come last. demo_session lays out the notes and settings,
// and cmd_demo puts the result in a folder. The random sequences start from fixed seeds, so the
// notes are the same on each run.
static const double kPi = 3.14159265358979323846;

static double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

namespace {
// Built by aggregate initialisation as Gen{rate, buf}, so the order of the first two fields
// matters.
struct Gen {
    int rate;
    std::vector<float> buf;
    uint32_t seed = 12345;
    float noise() {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits, 0 to 16777215, map to -1 up to just below 1.
        return (float)((seed >> 8) / 8388608.0 - 1.0);
    }
    // Adds a note with a few harmonics and an exponential decay.
    void tone(double t0, double len, double hz, double amp, int harmonics, double decay,
              double attack = 0.003) {
        int64_t a = (int64_t)(t0 * rate), n = (int64_t)(len * rate);
        // A note that would run past the end of the buffer is cut there.
        for (int64_t i = 0; i < n && a + i < (int64_t)buf.size(); ++i) {
            double t = (double)i / rate;
            double env = std::exp(-t * decay) * std::min(1.0, t / attack);
            double rel = (double)(n - i) / (0.01 * rate);   // 10 ms release
            if (rel < 1) env *= rel;
            double v = 0;
            for (int h = 1; h <= harmonics; ++h) v += std::sin(2 * kPi * hz * h * t) / h;
            buf[(size_t)(a + i)] += (float)(amp * env * v);
        }
    }
    void kick(double t0) {
        int64_t a = (int64_t)(t0 * rate), n = (int64_t)(0.35 * rate);
        double ph = 0;
        for (int64_t i = 0; i < n && a + i < (int64_t)buf.size(); ++i) {
            double t = (double)i / rate;
            // The pitch falls from 160 Hz towards 50 Hz, so the phase is summed sample by sample;
            // sin(2 * pi * f * t) with a changing f would bend the pitch wrongly.
            ph += 2 * kPi * (50 + 110 * std::exp(-t * 30)) / rate;
            buf[(size_t)(a + i)] += (float)(0.8 * std::exp(-t * 9) * std::sin(ph));
        }
    }
    void hiss(double t0, double len, double amp, double decay) {
        int64_t a = (int64_t)(t0 * rate), n = (int64_t)(len * rate);
        float prev = 0;
        for (int64_t i = 0; i < n && a + i < (int64_t)buf.size(); ++i) {
            double t = (double)i / rate;
            float x = noise();
            float hp = x - prev;   // brighter noise
            prev = x;
            buf[(size_t)(a + i)] += (float)(amp * std::exp(-t * decay) * hp);
        }
    }
    std::vector<int16_t> to_tape(double peak) {
        float m = 0;
        for (float x : buf) m = std::max(m, std::fabs(x));
        // A silent buffer gets gain 0 instead of a division by zero. With peak at most 1 the
        // result fits 16 bits: 0.7 puts the loudest sample at 22937.
        double k = m > 0 ? peak / m : 0;
        std::vector<int16_t> d(buf.size());
        for (size_t i = 0; i < buf.size(); ++i) d[i] = (int16_t)std::lrint(buf[i] * k * 32767.0);
        return d;
    }
};
}  // namespace

Session demo_session(int rate) {
    Session s;
    s.rate = rate;
    const double beat = 0.5;   // 120 BPM
    const int bars = 6;
    // 6 bars of 2 s plus half a second after the last note: 12.5 s, or 600000 frames at 48000 Hz.
    const double len = bars * 4 * beat + 0.5;
    const int roots[bars] = {45, 41, 43, 40, 45, 41};   // A F G E A F
    const bool minor[bars] = {true, false, false, false, true, false};

    Gen bass{rate, std::vector<float>((size_t)(len * rate))};
    Gen drums{rate, std::vector<float>((size_t)(len * rate))};
    Gen chords{rate, std::vector<float>((size_t)(len * rate))};
    Gen lead{rate, std::vector<float>((size_t)(len * rate))};
    for (int b = 0; b < bars; ++b) {
        double t0 = b * 4 * beat;
        for (int e = 0; e < 8; ++e) {
            // The bass plays an octave below the root and jumps up to it on every fourth eighth:
            // 33 (55 Hz) three times, then 45.
            int note = roots[b] - 12 + (e % 4 == 3 ? 12 : 0);
            bass.tone(t0 + e * beat / 2, beat / 2 * 0.9, midi_hz(note), 0.5, 6, 4);
        }
        for (int q = 0; q < 4; ++q) {
            if (q == 0 || q == 2 || (b % 2 && q == 3)) drums.kick(t0 + q * beat);
            if (q == 1 || q == 3) drums.hiss(t0 + q * beat, 0.2, 0.5, 18);
            drums.hiss(t0 + q * beat + beat / 2, 0.05, 0.25, 60);
            drums.hiss(t0 + q * beat, 0.04, 0.2, 70);
        }
        int third = minor[b] ? 3 : 4;
        // Bar 0 gives 57, 60, 64 and 69, an A minor chord with the root doubled.
        for (int iv : {0, third, 7, 12})
            chords.tone(t0, 4 * beat, midi_hz(roots[b] + 12 + iv), 0.18, 3, 0.4, 0.25);
    }
    const int scale[5] = {0, 3, 5, 7, 10};
    uint32_t r = 7;
    for (int i = 0; i < bars * 8; ++i) {
        r = r * 1103515245u + 12345u;
        // Decisions use the higher bits, since the low bits of this kind of generator repeat
        // quickly. The first draw gives 52332, a multiple of 4, so the melody opens with a rest.
        if ((r >> 16) % 4 == 0) continue;   // rests
        int note = 69 + scale[(r >> 20) % 5] + ((r >> 24) % 3 == 0 ? 12 : 0);
        lead.tone(i * beat / 2, beat / 2, midi_hz(note), 0.4, 4, 7);
    }
    s.track[0].set(bass.to_tape(0.7));
    s.track[1].set(drums.to_tape(0.8));
    s.track[2].set(chords.to_tape(0.5));
    s.track[3].set(lead.to_tape(0.6));

    float* p = s.fx;
    p[P_DRVON] = 1; p[P_DRIVE] = 0.25f; p[P_BITS] = 12; p[P_DS] = 1;
    p[P_FLTON] = 1; p[P_FTYPE] = 1; p[P_CUTOFF] = 7000; p[P_RESO] = 0.2f;
    p[P_DLYON] = 1; p[P_DTIME] = 0.375f; p[P_DFB] = 0.35f; p[P_DTONE] = 0.5f; p[P_DPING] = 1;
    p[P_DMIX] = 0.22f;
    p[P_REVON] = 1; p[P_VSIZE] = 0.7f; p[P_VDAMP] = 0.4f; p[P_VMIX] = 0.12f;
    p[P_MASTER] = 0.9f;
    float* t = s.tp;
    // Tempo and beats per bar must agree with beat and the bar layout above (60 / 120 = 0.5 s), or
    // the click drifts from the music.
    t[TP_MET] = 1; t[TP_BPM] = 120; t[TP_BEATS] = 4; t[TP_CLICK] = 0.12f;
    t[TP_PAN + 2] = -0.45f; t[TP_PAN + 3] = 0.45f;
    t[TP_VOL + 0] = 0.8f; t[TP_VOL + 1] = 0.8f; t[TP_VOL + 2] = 0.6f; t[TP_VOL + 3] = 0.6f;
    return s;
}

static void demo_help() {
    puts("usage: vexdeck demo SESSION [--rate R]\n"
         "\n"
         "Writes the built-in demo session (generated bass, drums, chords and\n"
         "lead, with drive, filter, delay, reverb and the metronome on) to the\n"
         "folder SESSION, which must be new or empty.");
}

int cmd_demo(const std::vector<std::string>& a) {
    std::string dir;
    int rate = 48000;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "-h" || a[i] == "--help") { demo_help(); return 0; }
        if (a[i] == "--rate") {
            if (i + 1 >= a.size()) usage_fail("--rate needs a value");
            // Taking the value advances i, so the loop doesn't see it as the folder name.
            rate = parse_int(a[++i], "--rate", 8000, 192000);
        } else if (!a[i].empty() && a[i][0] == '-') usage_fail("demo: unknown option " + a[i]);
        else if (dir.empty()) dir = a[i];
        else usage_fail("demo: unexpected argument " + a[i]);
    }
    if (dir.empty()) usage_fail("demo: SESSION is required (try --help)");
    Session s = demo_session(rate);
    // The folder must exist and be locked before the save; the audio is generated first, so bad
    // arguments never create one.
    session_create(s, dir);
    session_save(s);
    printf("%s: demo session written (%s, %d Hz)\n", dir.c_str(),
           seconds_str(s.track[0].frames, rate).c_str(), rate);
    return 0;
}
