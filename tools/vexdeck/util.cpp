// Small helpers: argument parsing, time formatting, the progress bar.
#include "deck.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Both helpers throw, so control does not come back: the checks below rely on that and put no
// return after usage_fail. DeckError's second argument tells a usage error (2) from other failures
// (1).
void fail(const std::string& msg) { throw DeckError(msg, 1); }
void usage_fail(const std::string& msg) { throw DeckError(msg, 2); }

double parse_seconds(const std::string& v, const std::string& opt) {
    char* end = nullptr;
    double x = strtod(v.c_str(), &end);
    // An empty string needs its own test, since end then already points at the terminator and x is
    // 0. NaN would pass both range comparisons, hence isfinite.
    if (v.empty() || *end != '\0' || !std::isfinite(x) || x < 0 || x > 36000)
        usage_fail(opt + ": '" + v + "' is not a time in seconds");
    return x;
}

int parse_int(const std::string& v, const std::string& opt, int lo, int hi) {
    char* end = nullptr;
    long x = strtol(v.c_str(), &end, 10);
    // Trailing text such as the "x" in "12x" leaves end short of the terminator. The range is
    // tested before the narrowing to int.
    if (v.empty() || *end != '\0' || x < lo || x > hi)
        usage_fail(opt + ": '" + v + "' is not a whole number in " + std::to_string(lo) + " .. " +
                   std::to_string(hi));
    return (int)x;
}

bool is_terminal_stderr() { return isatty(STDERR_FILENO) == 1; }

void progress_bar(const char* what, double frac) {
    if (frac < 0) frac = 0;
    if (frac > 1) frac = 1;
    const int w = 40;
    int n = (int)(frac * w);
    char bar[w + 1];
    for (int i = 0; i < w; ++i) bar[i] = i < n ? '#' : '.';
    bar[w] = 0;
    fprintf(stderr, "\r%-10s [%s] %3d%%", what, bar, (int)(frac * 100));
    fflush(stderr);
}

void progress_done() {
    // The bar line takes 58 columns for a label of up to 10 characters, so 60 blanks wipe it.
    fprintf(stderr, "\r%60s\r", "");
    fflush(stderr);
}

std::string seconds_str(int64_t frames, int rate) {
    char b[48];
    double s = (double)frames / rate;
    // 65.25 s gives "1:05.250"; width 6 keeps the leading zero.
    snprintf(b, sizeof b, "%d:%06.3f", (int)(s / 60), std::fmod(s, 60.0));
    return b;
}

// The engine takes device names one per line, and keeps a list only up to
// a length: each name is checked here so that it reaches the engine whole.
std::string device_lines(const std::vector<std::string>& names, const std::string& opt, size_t max) {
    std::string list;
    for (const auto& n : names) {
        if (n.empty()) usage_fail(opt + ": empty device name");
        // A newline inside a name would split it in two. The unsigned cast lets UTF-8 bytes from
        // 0x80 up pass.
        for (char c : n)
            if ((unsigned char)c < 0x20 || c == 0x7f)
                usage_fail(opt + ": a device name holds no control characters");
        list += (list.empty() ? "" : "\n") + n;
    }
    // The separators count too: "ab" and "cd" make 5.
    if (list.size() > max)
        usage_fail(opt + ": the device names come to more than " + std::to_string(max) +
                   " characters together");
    return list;
}
