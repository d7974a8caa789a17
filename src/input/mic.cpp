// Microphone switch: the host's choice of the microphone as live input and
// the per-block request flag that the writer thread acts on.
#include "engine/eng.h"
#include "tapmic.h"

extern "C" VEX_API void eng_mic(Eng* g, int on) {
    if (!g) return;
    g->tap->mic_src.store(on);
    if (on) {
        // A new selection probes full duplex again at the next opening.
        g->tap->duplex_fail.store(0, std::memory_order_relaxed);
    } else {
        // The writer releases the microphone at its next block.
        g->tap->mic_want.store(0);
    }
}

void mic_rule(Eng* g, bool recording) {
    if (!g->tap->mic_src.load()) return;
    int want = 1;
    // Without full duplex the speaker goes quiet while the microphone is
    // open, so it is wanted only while a recording could capture it.
    if (g->tap->duplex_fail.load(std::memory_order_relaxed)) want = recording;
    g->tap->mic_want.store(want);
    // eng_mic(g, 0) may have run between the check above and the store: the
    // request must not outlive the selection. (Sequentially consistent: with
    // eng_mic's two stores, one of the two clears always comes last.)
    if (want && !g->tap->mic_src.load()) g->tap->mic_want.store(0);
}
