// Texts written by backend threads while host threads read them: a reader
// must only ever see one of the complete texts, never a torn mix.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "backend_linux/text.h"

namespace {

const char* const kTexts[] = {
    "",
    "testplay:OUT=/tmp/a.raw: No such file or directory",
    "write failed: Input/output error",
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy",
};

bool known(const char* s) {
    for (const char* t : kTexts)
        if (std::strncmp(s, t, 159) == 0 && std::strlen(s) == strnlen(t, 159)) return true;
    return false;
}

}  // namespace

TEST(SharedText, CutsAndTerminates) {
    static SText<64> t;  // zero state is the empty text
    char out[64];
    t.get(out, sizeof out);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(t.empty());
    std::string longer(100, 'a');
    t.set(longer.c_str());
    t.get(out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(63, 'a'));
    char small[5];
    t.get(small, sizeof small);
    EXPECT_STREQ(small, "aaaa");
    t.setf("%s: %s", "dev", "text");
    t.get(out, sizeof out);
    EXPECT_STREQ(out, "dev: text");
    t.set(nullptr);
    EXPECT_TRUE(t.empty());
}

TEST(SharedText, ReadersNeverSeeATornText) {
    static SText<160> t;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, bad{0};
    // Two writers, as when the capture thread and the microphone path both
    // report into one text.
    auto writer = [&](int first) {
        for (int i = 0; !stop.load(); i++) t.set(kTexts[(first + i) % 4]);
    };
    auto reader = [&] {
        char out[160];
        while (!stop.load()) {
            t.get(out, sizeof out);
            if (!known(out)) bad++;
            reads++;
        }
    };
    std::thread w1(writer, 0), w2(writer, 1), r1(reader), r2(reader);
    while (reads.load() < 20000) std::this_thread::yield();
    stop = true;
    w1.join();
    w2.join();
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0);
}
