// A backend thread's waits between attempts to open a device, taken over by
// the test while one of these lives: each wait adds what it asked for and
// ends only when the test gives it leave (or the thread is told to end), so
// the test sees every attempt however the machine schedules the thread.
// Hook is the type that installs the wait (SteppedWriterWaits,
// SteppedCaptureWaits); each has counts of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"

template <class Hook>
struct SteppedWaits {
    SteppedWaits() {
        waits() = 0;
        leave() = 0;
        asked() = 0;
    }
    SteppedWaits(const SteppedWaits&) = delete;
    SteppedWaits& operator=(const SteppedWaits&) = delete;
    // Waits until the k-th wait has begun (false if it never does).
    bool reached(int k) const { return ts::wait_for([&] { return waits().load() >= k; }, 20); }
    int count() const { return waits().load(); }
    // Ends the waits up to the k-th.
    void let_go(int k) { leave() = k; }

protected:
    // The sum of what the waits asked for, in the hook's unit.
    long asked_for() const { return asked().load(); }
    // On the backend thread: one wait asking for `amount`, held while
    // running() says the thread is to go on.
    template <class Running>
    static void hold(long amount, Running running) {
        asked() += amount;
        const int k = ++waits();
        while (leave().load() < k && running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    static std::atomic<int>& waits() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& leave() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<long>& asked() {
        static std::atomic<long> n{0};
        return n;
    }
};
