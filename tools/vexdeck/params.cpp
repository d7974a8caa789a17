// Engine parameters by name: the names the session file and the command
// line use, their defaults (those eng_create sets) and the ranges a deck
// accepts.
#include "deck.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const std::vector<ParamDef>& fx_params() {
    static const std::vector<ParamDef> v = {
        {"drive", P_DRIVE, 0, 0, 4, "saturation amount"},
        {"bits", P_BITS, 16, 1, 16, "bit depth (16 leaves samples alone)", Kind::Whole},
        {"downsample", P_DS, 1, 1, 64, "hold each frame this many frames", Kind::Whole},
        {"filter_type", P_FTYPE, 0, 0, 3, "0 none, 1 low-pass, 2 high-pass, 3 band-pass", Kind::Whole},
        {"cutoff", P_CUTOFF, 18000, 20, 24000, "filter cutoff, Hz"},
        {"resonance", P_RESO, 0, 0, 1, "filter resonance"},
        {"delay_time", P_DTIME, 0, 0, 5, "delay time, seconds"},
        {"delay_feedback", P_DFB, 0, 0, 0.95f, "delay feedback"},
        {"delay_tone", P_DTONE, 0, 0, 1, "1 unfiltered echoes, 0 darkest"},
        {"ping_pong", P_DPING, 0, 0, 1, "ping-pong switch", Kind::Switch},
        {"delay_mix", P_DMIX, 0, 0, 2, "delay wet level"},
        {"reverb_size", P_VSIZE, 0, 0, 1, "reverb size"},
        {"reverb_damp", P_VDAMP, 0, 0, 1, "reverb damping"},
        {"reverb_mix", P_VMIX, 0, 0, 2, "reverb wet level"},
        {"master", P_MASTER, 1, 0, 4, "master gain before the soft clipper"},
        {"drive_on", P_DRVON, 0, 0, 1, "drive stage switch", Kind::Switch},
        {"filter_on", P_FLTON, 0, 0, 1, "filter switch", Kind::Switch},
        {"delay_on", P_DLYON, 0, 0, 1, "delay switch", Kind::Switch},
        {"reverb_on", P_REVON, 0, 0, 1, "reverb switch", Kind::Switch},
    };
    return v;
}

const std::vector<ParamDef>& tape_params() {
    static const std::vector<ParamDef> v = {
        {"punch_offset", TP_COMPI, 0, -1e6f, 1e6f, "punch points lie this many frames behind the head"},
        {"record_offset", TP_COMPE, 0, -1e6f, 1e6f, "input is written this many frames behind the head"},
        {"monitor", TP_MON, 1, 0, 1, "input monitoring switch", Kind::Switch},
        {"input_gain", TP_INGAIN, 1, 0, 16, "input gain, linear"},
        {"output_volume", TP_OUTVOL, 1, 0, 4, "output volume, linear"},
        {"metronome", TP_MET, 0, 0, 1, "metronome switch", Kind::Switch},
        {"bpm", TP_BPM, 120, 20, 400, "tempo, beats per minute"},
        {"beats", TP_BEATS, 4, 1, 32, "beats per bar", Kind::Whole},
        {"click", TP_CLICK, 0, 0, 2, "click volume"},
        {"wind_speed", TP_WIND, 30, 2, 120, "top winding speed"},
        {"winding_sound", TP_SCRUB, 0, 0, 1, "winding sound switch", Kind::Switch},
        {"mic_monitor", TP_MICMON, 0, 0, 1, "monitoring while the microphone is on", Kind::Switch},
    };
    return v;
}

const std::vector<ParamDef>& track_params() {
    static const std::vector<ParamDef> v = {
        {"volume", TP_VOL, 0.8f, 0, 2, "playback volume"},
        {"pan", TP_PAN, 0, -1, 1, "pan, -1 left .. 1 right"},
        {"mute", TP_MUTE, 0, 0, 1, "mute switch", Kind::Switch},
        {"arm", TP_ARM, 0, 0, 1, "armed for recording (live mode)", Kind::Switch},
        {"input", TP_IN, 2, 0, 2, "input: 0 left, 1 right, 2 mix of both", Kind::Whole},
    };
    return v;
}

void fx_defaults(float* p) {
    for (int i = 0; i < P_COUNT; ++i) p[i] = 0;
    for (const auto& d : fx_params()) p[d.index] = d.def;
}

void tape_defaults(float* p) {
    for (int i = 0; i < TP_COUNT; ++i) p[i] = 0;
    for (const auto& d : tape_params()) p[d.index] = d.def;
    for (const auto& d : track_params())
        for (int t = 0; t < 4; ++t) p[d.index + t] = d.def;
}

float check_value(const ParamDef& d, double v, const std::string& where) {
    if (!std::isfinite(v) || v < d.lo || v > d.hi) {
        char buf[256];
        snprintf(buf, sizeof buf, "%s: %s = %g is out of range (%g .. %g)", where.c_str(), d.name,
                 v, (double)d.lo, (double)d.hi);
        fail(buf);
    }
    return (float)v;
}

// A value as the command line gives it: a number, or on/off for a switch.
static double parse_value(const ParamDef& d, const std::string& val, const std::string& where) {
    if (d.kind == Kind::Switch) {
        if (val == "on" || val == "1") return 1;
        if (val == "off" || val == "0") return 0;
        fail(where + ": " + d.name + " is a switch: use on or off, not '" + val + "'");
    }
    const char* s = val.c_str();
    char* end = nullptr;
    double v = strtod(s, &end);
    if (val.empty() || *end != '\0' || std::isspace((unsigned char)val[0]))
        fail(where + ": " + d.name + " = '" + val + "' is not a number");
    if (d.kind == Kind::Whole && std::isfinite(v) && v != std::trunc(v))
        fail(where + ": " + d.name + " takes a whole number, not " + val);
    return v;
}

static const ParamDef* find(const std::vector<ParamDef>& v, const std::string& name) {
    for (const auto& d : v)
        if (name == d.name) return &d;
    return nullptr;
}

static std::string names_of(const std::vector<ParamDef>& v) {
    std::string s;
    for (const auto& d : v) s += (s.empty() ? "" : ", ") + std::string(d.name);
    return s;
}

void set_param(char kind, const std::string& a, float* fx, float* tp) {
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) usage_fail("expected NAME=VALUE, got '" + a + "'");
    std::string name = a.substr(0, eq), val = a.substr(eq + 1);
    if (kind == 'f') {
        const ParamDef* d = find(fx_params(), name);
        if (!d) fail("unknown effect parameter '" + name + "' (known: " + names_of(fx_params()) + ")");
        fx[d->index] = check_value(*d, parse_value(*d, val, "--fx"), "--fx");
        return;
    }
    if (name.size() > 7 && name.compare(0, 5, "track") == 0 && name[6] == '.') {
        int t = name[5] - '1';
        const ParamDef* d = find(track_params(), name.substr(7));
        if (t < 0 || t > 3 || !d)
            fail("unknown tape parameter '" + name + "' (per track: trackN.NAME with N 1..4 and NAME one of " +
                 names_of(track_params()) + ")");
        tp[d->index + t] = check_value(*d, parse_value(*d, val, "--tape"), "--tape");
        return;
    }
    const ParamDef* d = find(tape_params(), name);
    if (!d)
        fail("unknown tape parameter '" + name + "' (known: " + names_of(tape_params()) +
             ", and trackN.NAME for " + names_of(track_params()) + ")");
    tp[d->index] = check_value(*d, parse_value(*d, val, "--tape"), "--tape");
}

std::string apply_params(const std::vector<std::pair<char, std::string>>& sets, float* fx, float* tp) {
    bool met_given = false, click_given = false;
    for (const auto& p : sets) {
        set_param(p.first, p.second, fx, tp);
        if (p.first != 't') continue;
        std::string name = p.second.substr(0, p.second.find('='));
        met_given = met_given || name == "metronome";
        click_given = click_given || name == "click";
    }
    // The engine's click level defaults to 0: a metronome switched on alone
    // would be silent.
    if (!(tp[TP_MET] >= 0.5f) || tp[TP_CLICK] > 0) return "";
    char b[200];
    if (click_given) {
        snprintf(b, sizeof b, "note: the metronome is on but its click level is 0, so it will not be heard "
                 "(--tape click=%g is a usual level)", (double)kMetronomeClick);
        return b;
    }
    if (!met_given) return "";
    tp[TP_CLICK] = kMetronomeClick;
    snprintf(b, sizeof b, "metronome on: its click level was 0, now %g (about %.0f dB; --tape click=V "
             "sets another)", (double)kMetronomeClick, 20 * std::log10((double)kMetronomeClick));
    return b;
}
