// The writer's waits between attempts to open (the output list, the
// microphone), counted by the test: while a SteppedWriterWaits lives, each
// wait adds the microseconds it asked for and ends only when the test gives
// it leave (or the writer is stopped), so the test sees every attempt
// however the machine schedules the writer.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "backend_linux/writer.h"
#include "eng_parts.h"
#include "test_support.h"

struct SteppedWriterWaits {
    static std::atomic<int>& waits() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& leave() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<long>& asked_us() {
        static std::atomic<long> n{0};
        return n;
    }
    static void wait(Eng* g, int us) {
        asked_us() += us;
        const int k = ++waits();
        while (leave().load() < k && g->be->run.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RetryWait saved = writer_retry_wait.load();
    SteppedWriterWaits() {
        waits() = 0;
        leave() = 0;
        asked_us() = 0;
        writer_retry_wait.store(wait);
    }
    // A writer still inside a wait leaves it when it is stopped.
    ~SteppedWriterWaits() { writer_retry_wait.store(saved); }
    SteppedWriterWaits(const SteppedWriterWaits&) = delete;
    SteppedWriterWaits& operator=(const SteppedWriterWaits&) = delete;
    // Waits until the k-th wait has begun (false if it never does).
    bool reached(int k) const { return ts::wait_for([&] { return waits().load() >= k; }, 20); }
    int count() const { return waits().load(); }
    long us() const { return asked_us().load(); }
    // Ends the waits up to the k-th.
    void let_go(int k) { leave() = k; }
};
