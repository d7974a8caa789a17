// Engine parameters by name: the names the session file and the command
// line use, their defaults (those eng_create sets) and the ranges a deck
// accepts, all from the library's parameter table.
#include "deck.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every name, default, range and line of help comes from the library's
// parameter table; the deck adds only the order of the per-track controls.
#define DECK_PARAM(id, n, name, unit, def, lo, hi, held_lo, held_hi, kind, text) \
    {name, id, def, lo, hi, text,                                              \
     kind == VEXDSP_SWITCH ? Kind::Switch : kind == VEXDSP_WHOLE ? Kind::Whole : Kind::Number, n},

// Built on the first call and kept until the program ends. A per-track control is one entry here
// with a count of 4. tape_params takes the entries with a count of 1 and track_params those with
// 4, so any other count would show up in neither.
static const std::vector<ParamDef>& all_tape_params() {
    static const std::vector<ParamDef> v = {VEXDSP_TAPE_PARAMS(DECK_PARAM)};
    return v;
}

// The list is never changed or freed while commands run, so pointers that find returns into it
// stay valid.
const std::vector<ParamDef>& fx_params() {
    static const std::vector<ParamDef> v = {VEXDSP_FX_PARAMS(DECK_PARAM)};
    return v;
}

const std::vector<ParamDef>& tape_params() {
    static const std::vector<ParamDef> v = [] {
        std::vector<ParamDef> r;
        for (const auto& d : all_tape_params())
            if (d.count == 1) r.push_back(d);
        return r;
    }();
    return v;
}

const std::vector<ParamDef>& track_params() {
    static const std::vector<ParamDef> v = [] {
        // The order the deck shows them in.
        const int order[] = {TP_VOL, TP_PAN, TP_MUTE, TP_ARM, TP_IN};
        std::vector<ParamDef> r;
        // The outer loop runs over the ids, so the result follows order and not the library's
        // table. d.index is the slot of track 1; set_param adds 0 to 3 for the others.
        for (int id : order)
            for (const auto& d : all_tape_params())
                if (d.index == id && d.count == 4) r.push_back(d);
        // Arming matters in live mode only: render and record take the
        // tracks they are told.
        for (auto& d : r)
            if (d.index == TP_ARM) d.help = "armed for recording (live mode)";
        // Each of the five ids must have turned up once with a count of 4. Otherwise a control
        // would silently vanish from the help and from set_param.
        if (r.size() != sizeof order / sizeof *order) fail("internal: per-track parameter missing");
        return r;
    }();
    return v;
}

// Overwrites all P_COUNT values, so p must have room for that many.
void fx_defaults(float* p) {
    const float d[P_COUNT] = VEXDSP_FX_DEFAULTS;
    std::memcpy(p, d, sizeof d);
}

void tape_defaults(float* p) {
    const float d[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    std::memcpy(p, d, sizeof d);
}

// Both limits are allowed values. The isfinite test is needed for NaN, which would pass both
// comparisons. where only names the source in the message, such as "--fx".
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
    // The whole text must be the number: strtod stops at the x of "0.5x", so *end is not the
    // terminator. It would also skip leading spaces, hence the isspace test.
    if (val.empty() || *end != '\0' || std::isspace((unsigned char)val[0]))
        fail(where + ": " + d.name + " = '" + val + "' is not a number");
    // "2.0" passes and "2.5" does not. Infinity and NaN are let through here and refused by
    // check_value.
    if (d.kind == Kind::Whole && std::isfinite(v) && v != std::trunc(v))
        fail(where + ": " + d.name + " takes a whole number, not " + val);
    return v;
}

// Names must match exactly, case included. An unknown name gives null, which the callers turn into
// an error that lists the known names.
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

// Kind 'f' sets an effect parameter, any other kind a tape parameter. The value is stored only
// once it has been parsed and checked.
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
    // For "track2.pan=-0.5" the digit at index 5 gives t = 1, the dot is at index 6 and "pan"
    // starts at 7, so tp[TP_PAN + 1] is set. "track12.pan" has no dot at index 6 and ends as an
    // unknown name below.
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

// Settings are applied one by one, so when one fails those before it are already in fx and tp; the
// caller must not save them then. Returns a note for the user, or an empty string.
std::string apply_params(const std::vector<std::pair<char, std::string>>& sets, float* fx, float* tp) {
    bool met_given = false, click_given = false;
    for (const auto& p : sets) {
        set_param(p.first, p.second, fx, tp);
        if (p.first != 't') continue;
        // set_param has already refused a setting without '=', so find succeeds here.
        std::string name = p.second.substr(0, p.second.find('='));
        met_given = met_given || name == "metronome";
        click_given = click_given || name == "click";
    }
    // The engine's click level defaults to 0: a metronome switched on alone
    // would be silent.
    if (!(tp[TP_MET] >= 0.5f) || tp[TP_CLICK] > 0) return "";
    char b[200];
    // A click level of 0 that was asked for is kept, and the user is only told about it.
    if (click_given) {
        snprintf(b, sizeof b, "note: the metronome is on but its click level is 0, so it will not be heard "
                 "(--tape click=%g is a usual level)", (double)kMetronomeClick);
        return b;
    }
    // The metronome was already on and this command did not mention it, so the level stays as it
    // is.
    if (!met_given) return "";
    // This changes tp beyond what was asked, so the caller has to save after this call for the
    // level to last.
    tp[TP_CLICK] = kMetronomeClick;
    snprintf(b, sizeof b, "metronome on: its click level was 0, now %g (about %.0f dB; --tape click=V "
             "sets another)", (double)kMetronomeClick, 20 * std::log10((double)kMetronomeClick));
    return b;
}
