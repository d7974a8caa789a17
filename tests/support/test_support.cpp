/*
 * Makes repeatable signals and default parameter blocks, compares floats bit for bit, polls
 * conditions, and handles test files and temporary folders. The noise makers take their seed by
 * value, so equal arguments give equal samples. The vector form of same_bits checks the sizes,
 * then hands over to the pointer form. ScratchDir keeps the path its constructor made, and its
 * destructor uses that path to remove the folder.
 */
#include "test_support.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "vexdsp.h"

namespace fs = std::filesystem;

namespace ts {

std::vector<float> noise(int n, uint32_t seed, float amp) {
    std::vector<float> x(n > 0 ? (size_t)n : 0);
    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 gives [0, 2), and
    // subtracting 1 gives [-1, 1): 0 becomes -amp and 8388608 becomes 0.
    for (float& v : x) v = amp * ((float)(lcg(seed) >> 8) / 8388608.0f - 1.0f);
    return x;
}

std::vector<int16_t> noise16(size_t n, uint32_t seed, int amp) {
    std::vector<int16_t> d(n);
    // The remainder covers 2 * amp + 1 values: with amp 3 it is 0 to 6, shifted to -3 to 3.
    for (auto& x : d) x = (int16_t)((int)(lcg(seed) >> 16) % (2 * amp + 1) - amp);
    return d;
}

std::vector<float> sine(int n, double hz, int rate, float amp) {
    const double pi = 3.14159265358979323846;
    std::vector<float> x(n > 0 ? (size_t)n : 0);
    for (size_t i = 0; i < x.size(); i++) x[i] = amp * (float)std::sin(2.0 * pi * hz * (double)i / rate);
    return x;
}

std::vector<float> fx_defaults() {
    const float d[P_COUNT] = VEXDSP_FX_DEFAULTS;
    return std::vector<float>(d, d + P_COUNT);
}
std::vector<float> tape_defaults() {
    const float d[TP_COUNT] = VEXDSP_TAPE_DEFAULTS;
    return std::vector<float>(d, d + TP_COUNT);
}
std::vector<float> slot_defaults() {
    const float d[SP_COUNT] = VEXDSP_SLOT_DEFAULTS;
    return std::vector<float>(d, d + SP_COUNT);
}
std::vector<float> lfo_defaults() {
    const float d[LP_COUNT] = VEXDSP_LFO_DEFAULTS;
    return std::vector<float>(d, d + LP_COUNT);
}

::testing::AssertionResult same_bits(const float* a, const float* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (std::memcmp(a + i, b + i, sizeof(float)) != 0)
            return ::testing::AssertionFailure()
                   << "first difference at " << i << " of " << n << ": " << a[i] << " vs " << b[i];
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();
    return same_bits(a.data(), b.data(), a.size());
}

bool wait_for(const std::function<bool()>& ok, double seconds, double every) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every));
    while (!ok()) {
        // The deadline is looked at only after ok has failed, so ok runs at least once, and a
        // condition met during the last sleep still counts.
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<int16_t> slurp16(const std::string& path) {
    const std::string b = slurp(path);
    // Integer division drops an odd last byte: 5 bytes give 2 samples.
    std::vector<int16_t> s(b.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

void spit16(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char*)samples.data(), (std::streamsize)(samples.size() * 2));
}

ScratchDir::ScratchDir(const std::string& tag) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    // Returning here leaves dir_ empty, which is how callers see the failure.
    if (ec) return;
    // random_device alone may be deterministic on some runtimes: mix in the
    // clock, and retry on a name that is taken.
    std::mt19937_64 rng(std::random_device{}() ^
                        (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count());
    for (int tries = 0; tries < 100; tries++) {
        const fs::path d = tmp / (tag + "-" + std::to_string(rng() % 1000000000u));
        // For a folder that already exists, create_directory returns false without an error, so
        // the loop draws another number instead of sharing that folder.
        if (fs::create_directory(d, ec) && !ec) {
            dir_ = d.generic_string();
            return;
        }
    }
}

ScratchDir::~ScratchDir() {
    if (dir_.empty() || keep_) return;
    std::error_code ec;
    // The error_code form reports a failed removal through ec, not by throwing from the
    // destructor.
    fs::remove_all(dir_, ec);
}

}  // namespace ts
