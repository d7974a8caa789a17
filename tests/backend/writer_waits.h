// The writer's waits between attempts to open (the output list, the
// microphone), stepped by the test (stepped_waits.h); us() is what they
// asked for, in microseconds.
#pragma once

#include "backend_linux/writer.h"
#include "eng_parts.h"
#include "stepped_waits.h"

struct SteppedWriterWaits : SteppedWaits<SteppedWriterWaits> {
    SteppedWriterWaits() { writer_retry_wait.store(wait); }
    // A writer still inside a wait leaves it when it is stopped.
    ~SteppedWriterWaits() { writer_retry_wait.store(saved); }
    long us() const { return asked_for(); }

private:
    static void wait(Eng* g, int us) {
        hold(us, [g] { return g->be->run.load(); });
    }
    RetryWait saved = writer_retry_wait.load();
};
