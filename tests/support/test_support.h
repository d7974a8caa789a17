// What many tests share: repeatable noise, the header's default parameter
// blocks, bit-exact comparison, waiting for a condition, files and scratch
// folders. Portable C++17 only: the Windows build compiles it for the
// interface tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ts {

// The linear congruential generator the tests draw repeatable values from:
// advances s and returns it.
inline uint32_t lcg(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s;
}

// n samples of white noise in [-amp, amp), the same for the same seed.
std::vector<float> noise(int n, uint32_t seed, float amp);
// n 16-bit samples in [-amp, amp]; neighbouring samples differ a lot, so a
// copy one frame off cannot pass for the original.
std::vector<int16_t> noise16(size_t n, uint32_t seed, int amp);
// n samples of a sine of hz at rate, starting at phase 0.
std::vector<float> sine(int n, double hz, int rate, float amp);

// The parameter blocks as the public header's defaults give them.
std::vector<float> fx_defaults();
std::vector<float> tape_defaults();
std::vector<float> slot_defaults();
std::vector<float> lfo_defaults();

// Whether a and b hold the same bits (NaNs and signed zeros included); on a
// difference, says where the first one is.
::testing::AssertionResult same_bits(const float* a, const float* b, size_t n);
::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b);

// Whether x[0 .. n) are all zero.
inline bool all_zero(const float* x, int n) {
    for (int i = 0; i < n; i++)
        if (x[i] != 0.0f) return false;
    return true;
}

// Polls ok every `every` seconds (a millisecond unless ok is costly, such as
// running a program) until it holds (true) or `seconds` have passed
// (false). Only for waiting on another thread or process: the bound is a
// deadline for a hung test, never a measurement.
bool wait_for(const std::function<bool()>& ok, double seconds, double every = 0.001);

// A whole file as bytes ("" if it cannot be read); a file written whole.
std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& bytes);
// A file of raw 16-bit samples in the machine's byte order (what the test
// devices read and write), whole; a trailing odd byte is left out.
std::vector<int16_t> slurp16(const std::string& path);
void spit16(const std::string& path, const std::vector<int16_t>& samples);

// A new empty folder under the system's temporary folder, removed with all
// it holds when the object goes. tag starts its name.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag = "vexdsp");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empty if the folder could not be made.
    const std::string& path() const { return dir_; }
    // Leaves the folder and what it holds in place when the object goes
    // (for a look at what a run left behind).
    void keep() { keep_ = true; }
    // A name inside the folder.
    std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    bool keep_ = false;
};

// A test with its own scratch folder: dir, and p("name") for a path in it.
class ScratchTest : public ::testing::Test {
protected:
    explicit ScratchTest(const std::string& tag = "vexdsp") : scratch_(tag), dir(scratch_.path()) {}
    void SetUp() override { ASSERT_FALSE(dir.empty()) << "no scratch folder"; }
    std::string p(const std::string& name) const { return scratch_ / name; }

private:
    ScratchDir scratch_;

protected:
    const std::string dir;
};

}  // namespace ts
