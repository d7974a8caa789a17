// eng_status, and the voice table as the status report shows it: which
// notes start voices in which slots, and where each voice stands.
#include <gtest/gtest.h>

#include <vector>

#include "vexdsp.h"

// A namespace of its own: the test program is compiled in batches of files.
namespace status_test {

namespace {

const int SR = 1000, BLOCK = 16;

struct Engine {
    Eng* g;
    std::vector<float> out;
    std::vector<float> data;
    Engine() : g(eng_create(SR, BLOCK)), out(2 * BLOCK), data(1000, 0.25f) {}
    void render() { eng_render(g, out.data()); }
    void params(int idx, float start, float end, float reverse = 0, float loop = 0) {
        float p[SP_COUNT] = {0};
        p[SP_GAIN] = 1;
        p[SP_START] = start;
        p[SP_END] = end;
        p[SP_REVERSE] = reverse;
        p[SP_LOOP] = loop;
        eng_set_slot_params(g, idx, p);
    }
    // The full report, with every unwritten entry left at -7.
    std::vector<float> status(int max, int* count) {
        std::vector<float> o(40, -7.0f);
        *count = eng_status(g, o.data(), max);
        return o;
    }
};

}  // namespace

TEST(Status, NewEngineReportsAZeroHeader) {
    Engine x;
    ASSERT_NE(x.g, nullptr);
    int count = 0;
    std::vector<float> o = x.status(40, &count);
    EXPECT_EQ(count, ST_COUNT);
    for (int i = 0; i < ST_COUNT; i++) EXPECT_EQ(o[i], 0.0f) << "entry " << i;
    EXPECT_EQ(o[ST_COUNT], -7.0f);
}

TEST(Status, SmallBuffersGetNothing) {
    Engine x;
    x.data.resize(100);
    eng_set_slot_data(x.g, 0, x.data.data(), 100);
    eng_note_on(x.g, 60, 100);
    x.render();
    const int maxes[] = {11, 1, 0, -1, -2147483647 - 1};
    for (int max : maxes) {
        int count = 99;
        std::vector<float> o = x.status(max, &count);
        EXPECT_EQ(count, 0) << max;
        for (float v : o) EXPECT_EQ(v, -7.0f) << max;
    }
    float o[ST_COUNT];
    EXPECT_EQ(eng_status(nullptr, o, ST_COUNT), 0);
    EXPECT_EQ(eng_status(x.g, nullptr, ST_COUNT), 0);
}

TEST(Status, VoiceEntriesOnlyWhileTheyFit) {
    Engine x;
    eng_set_slot_data(x.g, 0, x.data.data(), 1000);
    x.params(0, 0.25f, 0.75f);
    for (int i = 0; i < 3; i++) eng_note_on(x.g, 60 + i, 100);
    x.render();
    struct Case {
        int max, count;
    } cases[] = {{12, 12}, {13, 12}, {14, 14}, {15, 14}, {17, 16}, {18, 18}, {40, 18}};
    for (const Case& c : cases) {
        int count = 0;
        std::vector<float> o = x.status(c.max, &count);
        EXPECT_EQ(count, c.count) << "max " << c.max;
        EXPECT_EQ(o[ST_VOICES], 3.0f);
        for (int i = ST_COUNT; i < count; i += ST_VOICE_SIZE) {
            EXPECT_EQ(o[i + ST_VOICE_SLOT], 0.0f);  // slot 0
            EXPECT_EQ(o[i + ST_VOICE_POS], 0.25f);  // position 0 of a region starting at 250
        }
        EXPECT_EQ(o[count], -7.0f) << "max " << c.max;
    }
}

TEST(Status, PositionsAreFractionsOfTheSlot) {
    // Kit mode: each pad keeps its own slot parameters.
    Engine x;
    eng_config(x.g, 1, 8, 36, 2.0f);
    for (int pad = 1; pad <= 3; pad++) eng_set_slot_data(x.g, pad, x.data.data(), 1000);
    x.params(1, 0.25f, 0.75f);        // forward: starts at sample 250
    x.params(2, 0.25f, 0.75f, 1.0f);  // reverse: starts at sample 749
    x.params(3, 1.0f, 1.0f, 1.0f, 1.0f);  // region 998 .. 999, reversed, looping
    for (int note = 36; note <= 38; note++) eng_note_on(x.g, note, 100);
    x.render();
    int count = 0;
    std::vector<float> o = x.status(40, &count);
    ASSERT_EQ(count, 18);
    EXPECT_EQ(o[ST_AT(0, ST_VOICE_SLOT)], 1.0f);
    EXPECT_EQ(o[ST_AT(0, ST_VOICE_POS)], 0.25f);
    EXPECT_EQ(o[ST_AT(1, ST_VOICE_SLOT)], 2.0f);
    EXPECT_EQ(o[ST_AT(1, ST_VOICE_POS)], (float)(749.0 / 1000.0));
    EXPECT_EQ(o[ST_AT(2, ST_VOICE_SLOT)], 3.0f);
    EXPECT_EQ(o[ST_AT(2, ST_VOICE_POS)], (float)(999.0 / 1000.0));
}

TEST(Status, KitNotesSelectPadsAndOthersAreIgnored) {
    Engine x;
    eng_config(x.g, 1, 8, 36, 2.0f);
    for (int pad = 1; pad <= 16; pad++) eng_set_slot_data(x.g, pad, x.data.data(), 1000);
    eng_set_slot_data(x.g, 0, x.data.data(), 1000);  // the melodic slot plays no pad
    const int notes[] = {35, 52, -2147483647 - 1, 2147483647, 36, 51, 40};
    for (int note : notes) eng_note_on(x.g, note, 100);
    x.render();
    int count = 0;
    std::vector<float> o = x.status(40, &count);
    ASSERT_EQ(count, 18);
    EXPECT_EQ(o[ST_AT(0, ST_VOICE_SLOT)], 1.0f);
    EXPECT_EQ(o[ST_AT(1, ST_VOICE_SLOT)], 16.0f);
    EXPECT_EQ(o[ST_AT(2, ST_VOICE_SLOT)], 5.0f);

    // A different base moves the pads; melodic mode plays slot 0 for any note.
    eng_all_off(x.g);
    eng_config(x.g, 1, 8, 100, 2.0f);
    eng_note_on(x.g, 36, 100);   // now below the first pad
    eng_note_on(x.g, 100, 100);  // pad 0
    x.render();
    eng_config(x.g, 0, 8, 100, 2.0f);
    eng_note_on(x.g, -5, 100);
    eng_note_on(x.g, 127, 100);
    x.render();
    o = x.status(40, &count);
    ASSERT_EQ(count, 24);
    EXPECT_EQ(o[ST_AT(3, ST_VOICE_SLOT)], 1.0f);
    EXPECT_EQ(o[ST_AT(4, ST_VOICE_SLOT)], 0.0f);
    EXPECT_EQ(o[ST_AT(5, ST_VOICE_SLOT)], 0.0f);
}

TEST(Status, SlotsWithoutUsableDataStartNothing) {
    Engine x;
    eng_config(x.g, 1, 8, 36, 2.0f);
    eng_set_slot_data(x.g, 1, x.data.data(), 1);      // one sample is too short
    eng_set_slot_data(x.g, 2, x.data.data(), 0);
    eng_set_slot_data(x.g, 3, x.data.data(), -50);
    eng_set_slot_data(x.g, 4, nullptr, 1000);
    for (int note = 36; note <= 40; note++) eng_note_on(x.g, note, 100);
    x.render();
    int count = 0;
    std::vector<float> o = x.status(40, &count);
    EXPECT_EQ(count, ST_COUNT);
    EXPECT_EQ(o[ST_VOICES], 0.0f);
}

TEST(Status, IdleEngineSaysSo) {
    Engine x;
    for (int b = 0; b < 40; b++) x.render();  // 0.64 s of quiet at 1000 Hz
    int count = 0;
    std::vector<float> o = x.status(ST_COUNT, &count);
    EXPECT_EQ(count, ST_COUNT);
    EXPECT_EQ(o[ST_IDLE], 1.0f);
    EXPECT_EQ(o[ST_PEAK_L], 0.0f);
}

}  // namespace status_test
