// Priority inversion on the engine lock: a real-time renderer waits for a
// lock that a low-priority thread holds while a busy thread of middle
// priority wants the same CPU. All three run at FIFO priorities pinned to
// one CPU, so the only way the holder gets to finish its short critical
// section before the busy thread's spin ends is to inherit the renderer's
// priority. The verdict comes from what each thread saw, not from times.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "eng_parts.h"

namespace {

// Ends the busy thread's spin even without inheritance: long enough that a
// low-priority holder gets no CPU meanwhile, short enough that a failing
// run still ends.
const long SPIN_LIMIT = 400000000;

// What the three threads share.
struct Trio {
    Eng* g = nullptr;
    int cpu = 0;
    sem_t ready, low_go, mid_go, high_go;
    std::atomic<bool> rendered{false};     // the renderer has got the lock and rendered
    std::atomic<bool> spin_over{false};    // the busy thread ran its spin to the end
    std::atomic<bool> saw_spin_over{false};  // ... as the renderer found it
    std::atomic<long> spins{0};
    std::atomic<bool> skip{false};  // a thread could not enter: everyone returns
};

// Pins the calling thread to the run's CPU at FIFO priority prio; "" when
// both hold, else why not.
std::string enter(Trio& r, int prio) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(r.cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        return std::string("sched_setaffinity: ") + strerror(errno);
    sched_param sp{};
    sp.sched_priority = prio;
    const int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    if (e != 0) return std::string("SCHED_FIFO refused: ") + strerror(e);
    return "";
}

struct Role {
    Trio* r;
    int prio;
    void (*body)(Trio&);
    std::string error;  // written before the thread posts ready
};

void* start(void* p) {
    Role& role = *static_cast<Role*>(p);
    Trio& r = *role.r;
    role.error = enter(r, role.prio);
    sem_post(&r.ready);
    if (role.error.empty()) role.body(r);
    return nullptr;
}

// The host thread: takes the engine lock, wakes the busy thread (which takes
// the CPU from it at once) and, once it runs again, lets go.
void low(Trio& r) {
    sem_wait(&r.low_go);
    if (r.skip.load()) return;
    elock_take(&r.g->core.lock);
    sem_post(&r.mid_go);
    elock_give(&r.g->core.lock);
}

// The busy thread: wakes the renderer, then spins until the renderer has
// rendered or the spin limit is reached.
void mid(Trio& r) {
    sem_wait(&r.mid_go);
    if (r.skip.load()) return;
    sem_post(&r.high_go);
    long n = 0;
    while (!r.rendered.load(std::memory_order_acquire) && n < SPIN_LIMIT) n++;
    r.spins.store(n);
    if (n >= SPIN_LIMIT) r.spin_over.store(true, std::memory_order_release);
}

// The renderer: one block, under the engine lock.
void high(Trio& r) {
    sem_wait(&r.high_go);
    if (r.skip.load()) return;
    std::vector<float> out(2 * (size_t)r.g->core.block);
    eng_render(r.g, out.data());
    r.saw_spin_over.store(r.spin_over.load(std::memory_order_acquire));
    r.rendered.store(true, std::memory_order_release);
}

}  // namespace

TEST(EngineLock, RendererIsNotHeldUpByABusyMiddleThread) {
    Trio r;
    r.g = eng_create(8000, 64);
    ASSERT_NE(r.g, nullptr);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    while (r.cpu < CPU_SETSIZE && !CPU_ISSET(r.cpu, &mine)) r.cpu++;
    for (sem_t* s : {&r.ready, &r.low_go, &r.mid_go, &r.high_go}) sem_init(s, 0, 0);

    Role roles[3] = {{&r, 10, low, ""}, {&r, 20, mid, ""}, {&r, 30, high, ""}};
    pthread_t th[3];
    for (int i = 0; i < 3; i++) ASSERT_EQ(pthread_create(&th[i], nullptr, start, &roles[i]), 0);
    for (int i = 0; i < 3; i++) sem_wait(&r.ready);
    std::string error;
    for (const Role& role : roles)
        if (error.empty()) error = role.error;
    if (error.empty()) {
        sem_post(&r.low_go);
    } else {
        r.skip.store(true);
        for (sem_t* s : {&r.low_go, &r.mid_go, &r.high_go}) sem_post(s);
    }
    for (pthread_t t : th) pthread_join(t, nullptr);
    eng_release(r.g);
    if (!error.empty()) GTEST_SKIP() << error << " (real-time priorities need privileges)";

    EXPECT_TRUE(r.rendered.load());
    EXPECT_FALSE(r.saw_spin_over.load())
        << "the renderer got the lock only after the busy thread's whole spin";
    EXPECT_LT(r.spins.load(), SPIN_LIMIT);
}
