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
    int64_t ecell;  // envelope cell being written; -1 after a window opens
    int32_t take;
    int32_t ver;
    float pg;  // playback gain
    float pk;  // meter
};
