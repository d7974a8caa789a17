// The event ring and the functions that feed it.
#include "eng.h"

// Queues host calls as small records under qlock, so callers need not wait for a render holding
// core.lock. One entry stays empty, because qt == qh must mean an empty ring: with qh = 0 and qt =
// 511, nt wraps to 0 and the event is dropped.
void push(Eng* g, int kind, int a, int b) {
    ELockHold h(&g->core.qlock);
    int nt = (g->core.qt + 1) % QLEN;
    if (nt == g->core.qh) return;  // full: dropped without report
    g->core.q[g->core.qt] = EEv{kind, a, b};
    g->core.qt = nt;
}

extern "C" VEX_API void eng_note_on(Eng* g, int note, int vel) {
    if (g) push(g, EV_ON, note, vel);
}
extern "C" VEX_API void eng_note_off(Eng* g, int note) {
    if (g) push(g, EV_OFF, note, 0);
}
extern "C" VEX_API void eng_cc(Eng* g, int num, int val) {
    if (g) push(g, EV_CC, num, val);
}
extern "C" VEX_API void eng_bend(Eng* g, int val14) {
    if (g) push(g, EV_BEND, val14, 0);
}
extern "C" VEX_API void eng_all_off(Eng* g) {
    if (g) push(g, EV_ALLOFF, 0, 0);
}
extern "C" VEX_API void eng_tape(Eng* g, int cmd, int arg) {
    if (g) push(g, EV_LOOP, cmd, arg);
}
