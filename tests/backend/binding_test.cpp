// The run-time binding: bound once per process however many threads ask
// first, and a failure is never retried. Run twice by CTest: against the
// real libasound (VEXDSP_EXPECT_BOUND=1) and against a stand-in that lacks
// symbols (VEXDSP_EXPECT_BOUND=0).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend_linux/alsa.h"
#include "backend_linux/writer.h"
#include "eng_parts.h"

namespace {
std::atomic<int> asound_loads{0};
}

// Counts the library's attempts to load libasound.
extern "C" void* dlopen(const char* file, int mode) {
    using fn = void* (*)(const char*, int);
    static fn real = (fn)dlsym(RTLD_NEXT, "dlopen");
    if (file && std::string(file) == "libasound.so.2") asound_loads++;
    return real(file, mode);
}

TEST(Binding, ConcurrentFirstCallsBindOnceAndTheOutcomeSticks) {
    const char* e = std::getenv("VEXDSP_EXPECT_BOUND");
    ASSERT_NE(e, nullptr);
    const int expect = std::atoi(e);

    const int kThreads = 8;
    std::vector<Eng*> engines;
    for (int i = 0; i < kThreads; i++) engines.push_back(eng_create(8000, 64));
    std::vector<int> started(kThreads, -1);
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; i++)
        ts.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            started[i] = eng_start(engines[i], "nosuch", 1024);
        });
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(asound_loads.load(), 1);
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(started[i], expect) << i;
        EXPECT_EQ(engines[i]->be->run.load(), expect) << "a writer only when bound";
    }
    // (The writers find no device and wait between attempts.)
    // Asked again: the outcome is remembered, the library not loaded again.
    EXPECT_EQ(alsa_load(), expect);
    Eng* late = eng_create(8000, 64);
    EXPECT_EQ(eng_start(late, "nosuch", 1024), expect);
    EXPECT_EQ(asound_loads.load(), 1);
    // Without a writer the engine still renders.
    std::vector<float> out(128);
    if (!expect) eng_render(late, out.data());
    for (Eng* g : engines) {
        writer_stop(g);
        eng_release(g);
    }
    writer_stop(late);
    eng_release(late);
}
