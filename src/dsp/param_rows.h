// The parameter table of vexdsp_params.h as compile-time records: one
// constant per parameter, named after its index (P_DRIVE_ROW, TP_VOL_ROW),
// whose default and held range the stages use, so that they and the header
// cannot disagree.
#pragma once

#include "vexdsp.h"

struct ParamRow {
    int id, n;
    const char* name;
    const char* unit;
    float def, lo, hi, held_lo, held_hi;
    int kind;
    const char* text;
};

#define VEXDSP_ROW_CONST(id, n, name, unit, def, lo, hi, held_lo, held_hi, kind, text) \
    constexpr ParamRow id##_ROW = {id, n, name, unit, def, lo, hi, held_lo, held_hi, kind, text};
VEXDSP_FX_PARAMS(VEXDSP_ROW_CONST)
VEXDSP_TAPE_PARAMS(VEXDSP_ROW_CONST)
VEXDSP_SLOT_PARAMS(VEXDSP_ROW_CONST)
VEXDSP_LFO_PARAMS(VEXDSP_ROW_CONST)
#undef VEXDSP_ROW_CONST

#define VEXDSP_ROW_OF(id, n, name, unit, def, lo, hi, held_lo, held_hi, kind, text) id##_ROW,
constexpr ParamRow FX_ROWS[] = {VEXDSP_FX_PARAMS(VEXDSP_ROW_OF)};
constexpr ParamRow TAPE_ROWS[] = {VEXDSP_TAPE_PARAMS(VEXDSP_ROW_OF)};
constexpr ParamRow SLOT_ROWS[] = {VEXDSP_SLOT_PARAMS(VEXDSP_ROW_OF)};
constexpr ParamRow LFO_ROWS[] = {VEXDSP_LFO_PARAMS(VEXDSP_ROW_OF)};
#undef VEXDSP_ROW_OF

// The default blocks are built from the rows in list order, so each list
// must run through its block's indices in order, leaving none out.
template <int K>
constexpr bool rows_cover(const ParamRow (&rows)[K], int count) {
    int next = 0;
    for (int i = 0; i < K; i++) {
        if (rows[i].id != next || (rows[i].n != 1 && rows[i].n != 4)) return false;
        next += rows[i].n;
    }
    return next == count;
}
static_assert(rows_cover(FX_ROWS, P_COUNT), "effects rows in index order");
static_assert(rows_cover(TAPE_ROWS, TP_COUNT), "tape rows in index order");
static_assert(rows_cover(SLOT_ROWS, SP_COUNT), "slot rows in index order");
static_assert(rows_cover(LFO_ROWS, LP_COUNT), "LFO rows in index order");
