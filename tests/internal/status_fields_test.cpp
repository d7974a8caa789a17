// eng_status entries whose sources the public interface cannot set: meters,
// backend counters, LFO values and voice positions other than the start.
#include <gtest/gtest.h>

#include <vector>

#include "eng_parts.h"

TEST(StatusFields, HeaderEntriesComeFromTheirFields) {
    Eng* g = eng_create(1000, 8);
    ASSERT_NE(g, nullptr);
    g->core.peak[0] = 0.5f;
    g->core.peak[1] = 0.25f;
    g->core.load.store(0.125f);
    g->core.idle = 1;
    g->core.underruns.store(7);
    g->core.blocks.store(123456);
    g->vo.lfo_val = -0.75f;
    g->vo.lfo_scale = 0.375f;
#if defined(VEXDSP_BACKEND)
    g->be->buffer_frames.store(2048);
    g->be->rt.store(1);
    int device = 0;  // any non-null handle reads as an open device
    g->be->pcmh = reinterpret_cast<snd_pcm_t*>(&device);
    const float backend[3] = {2048, 1, 1};
#else
    const float backend[3] = {0, 0, 0};
#endif
    float o[ST_COUNT];
    ASSERT_EQ(eng_status(g, o, ST_COUNT), ST_COUNT);
    const float want[ST_COUNT] = {0, 0.5f, 0.25f, 0.125f, 1, 7, backend[0], backend[1],
                                  backend[2], 123456, -0.75f, 0.375f};
    for (int i = 0; i < ST_COUNT; i++) EXPECT_EQ(o[i], want[i]) << "entry " << i;
#if defined(VEXDSP_BACKEND)
    g->be->pcmh = nullptr;
    eng_status(g, o, ST_COUNT);
    EXPECT_EQ(o[ST_OPEN], 0.0f);
#endif
}

TEST(StatusFields, VoicePositions) {
    Eng* g = eng_create(1000, 8);
    ASSERT_NE(g, nullptr);
    std::vector<float> d(1000, 0.0f);
    eng_set_slot_data(g, 0, d.data(), 1000);
    eng_set_slot_data(g, 5, d.data(), 400);
    struct Case {
        int slot, s, e, loop, reverse;
        double pos, frac;
    } cases[] = {
        {0, 0, 100, 0, 0, 150.0, 99.0 / 1000},   // one-way: held at its last sample
        {0, 0, 100, 0, 0, 42.5, 42.5 / 1000},
        {0, 0, 100, 0, 1, 150.0, 0.0},           // reversed: last sample is d[0]
        {0, 250, 750, 1, 0, 150.0, 400.0 / 1000},  // looping: as stored
        {0, 250, 750, 1, 1, 10.0, 739.0 / 1000},
        {5, 0, 400, 0, 0, 100.0, 100.0 / 400},   // the voice's own slot length
        {9, 0, 400, 0, 0, 100.0, 0.0},           // slot 9 is empty: n = 0
    };
    const int count = (int)(sizeof cases / sizeof cases[0]);
    g->vo.nv = count;
    for (int j = 0; j < count; j++) {
        EVoice& v = g->vo.v[j];
        v = EVoice{};
        v.slot = cases[j].slot;
        v.s = cases[j].s;
        v.e = cases[j].e;
        v.loop = cases[j].loop;
        v.reverse = cases[j].reverse;
        v.pos = cases[j].pos;
    }
    std::vector<float> o(ST_AT(count, 0));
    ASSERT_EQ(eng_status(g, o.data(), (int)o.size()), ST_AT(count, 0));
    for (int j = 0; j < count; j++) {
        EXPECT_EQ(o[ST_AT(j, ST_VOICE_SLOT)], (float)cases[j].slot) << j;
        EXPECT_EQ(o[ST_AT(j, ST_VOICE_POS)], (float)cases[j].frac) << j;
    }
}
