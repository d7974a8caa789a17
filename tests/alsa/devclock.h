// The test's side of a device clock (vxclock.h): a file in the test's
// scratch folder that the test plugin maps when a device names it
// ("CLOCK=PATH"). The device's position moves only when the test calls
// advance, so a test drives the device in steps it chooses.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "vxclock.h"

struct DevClock {
    std::string path;
    VxClock* c = nullptr;

    explicit DevClock(std::string file) : path(std::move(file)) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        if (ftruncate(fd, sizeof(VxClock)) == 0) {
            void* p = mmap(nullptr, sizeof(VxClock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) c = (VxClock*)p;
        }
        close(fd);
    }
    ~DevClock() {
        if (!c) return;
        loosen();
        munmap(c, sizeof *c);
    }
    DevClock(const DevClock&) = delete;
    DevClock& operator=(const DevClock&) = delete;

    bool ok() const { return c != nullptr; }
    // Lets frames more of the device's time pass.
    void advance(uint64_t frames) { vxclock_add(&c->now, frames); }
    uint64_t now() const { return vxclock_get(&c->now); }
    // Frames the device has transferred, over all its opens.
    uint64_t moved() const { return vxclock_get(&c->moved); }
    uint64_t xruns() const { return vxclock_get(&c->xruns); }
    uint64_t opens() const { return vxclock_get(&c->opens); }
    // From now on the device never waits: a thread blocked on it can end.
    void loosen() { vxclock_add(&c->loose, 1); }
};
