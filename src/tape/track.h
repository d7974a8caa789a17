// One tape track: 16-bit samples, undo copy and envelope cells.
#pragma once

#include <cstdint>

enum { CELL = 2048 };  // frames summarised by one envelope byte

// Window end meaning "still recording, no punch-out point yet".
const int64_t ROUT_OPEN = (int64_t)1 << 62;

struct TTrack {
    int16_t* d;    // samples, maxt entries
    int16_t* u;    // undo copy, meaningful within [blo, bhi)
    uint8_t* env;  // ncell envelope bytes
    int64_t hi;    // length of the material
    int64_t top;   // one past the highest frame that may hold material
    int64_t uhi;   // hi before the track's last take
    int64_t rin;   // punch window start; negative = closed
    int64_t rout;  // punch window end; ROUT_OPEN = open-ended
    int64_t blo, bhi;
    // Undo or redo still being applied: d and u are still to be exchanged
    // over [xa, xb), where the tape's content is u. The interval is always
    // a prefix or a suffix of [blo, bhi), worked off from its inner end:
    // upward from xa when xup, else downward from xb. Nothing pending when
    // xa >= xb.
    int64_t xa, xb;
    int32_t xup;
    // Clear still being applied: [za, zb) is yet to be zeroed and is silent
    // already. Nothing pending when za >= zb.
    int64_t za, zb;
    int64_t ecell;  // envelope cell being written; -1 after a window opens
    int32_t take;
    int32_t ver;
    float pg;  // playback gain
    float pk;  // meter
    // The pan gains of the last pan value seen (mix.cpp): the value rarely
    // changes, and its sine and cosine would be worked out every block.
    float pan_x, pan_l, pan_r;
    int32_t pan_ok;
};

// Tape frames the undo and redo exchange and the clearing of tracks handle
// per block, over all tracks: a ten-minute four-track take at 48 kHz takes
// about nine seconds, while playback reads the finished result from the
// start.
const int64_t EXCHANGE_FRAMES = 65536;

// Frame q of track t as the tape holds it, pending work included.
inline int16_t tape_at(const TTrack& t, int64_t q) {
    if (q >= t.za && q < t.zb) return 0;
    return q >= t.xa && q < t.xb ? t.u[q] : t.d[q];
}

// True when the frames [p, p + m) of track t have pending work.
inline bool tape_pending(const TTrack& t, int64_t p, int64_t m) {
    return (t.xa < t.xb && p + m > t.xa && p < t.xb) || (t.za < t.zb && p + m > t.za && p < t.zb);
}

// The m frames of track t from frame p as the tape holds them, finished
// undo included: t.d + p when no exchange is pending there, else a copy in
// tmp.
inline const int16_t* tape_view(const TTrack& t, int64_t p, int m, int16_t* tmp) {
    if (!tape_pending(t, p, m)) return t.d + p;
    for (int k = 0; k < m; k++) tmp[k] = tape_at(t, p + k);
    return tmp;
}
