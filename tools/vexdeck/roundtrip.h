// Round-trip measurement for the deck's latency calibration (pure
// functions, no audio device).
#pragma once

#include <cstdint>
#include <vector>

// Frames either side of a correlation peak that belong to it: a band-limited
// path spreads the peak of a maximum-length sequence over a frame or two.
constexpr int64_t kMainLobe = 32;
// Peak over the largest side lobe below which the round trip is ambiguous
// (12 dB: an echo or second path up to a quarter as strong as the first
// passes, a stronger one is refused).
constexpr double kMinPsr = 4.0;
// Largest sample magnitude of a recording that counts as nothing heard.
constexpr double kSilent = 1e-3;

// A maximum-length sequence of 2^order - 1 values of +-1 (order 3..16;
// others give order 15).
std::vector<float> mls_signal(int order);

struct RoundTrip {
    bool found = false;    // a peak was searched (both signals non-empty)
    double frames = 0;     // lag of the peak, to a fraction of a frame
    double psr = 0;        // peak over the largest side lobe (linear)
    bool inverted = false; // the peak is negative: the path inverts
    double level = 0;      // largest magnitude heard
    double rms = 0;        // rms of what was heard
};

// Where played appears in heard: the lag L in 0..max_lag (frames) that
// maximises |sum over k of heard[k + L] * played[k]|, refined by a parabola
// through the peak and its neighbours.
RoundTrip find_round_trip(const std::vector<float>& played, const std::vector<float>& heard,
                          int64_t max_lag);
