// Input tap and microphone switch through the public interface. Nothing
// captures here (and nothing can in the Windows build), so the tap stays
// empty whatever the host does.
#include <gtest/gtest.h>

#include <vector>

#include "vexdsp.h"

namespace {

double tape_status(Eng* g, int idx) {
    std::vector<double> o(TST_COUNT, -1.0);
    EXPECT_EQ(eng_tape_status(g, o.data(), TST_COUNT), TST_COUNT);
    return o[idx];
}

}  // namespace

TEST(TapApi, ReadsNothingWithoutCapture) {
    Eng* g = eng_create(8000, 64);
    ASSERT_NE(g, nullptr);
    std::vector<float> out(256, 7.0f), blk(128);
    EXPECT_EQ(eng_tap_read(g, out.data(), 256), 0);
    eng_tap(g, 1);
    for (int b = 0; b < 20; b++) eng_render(g, blk.data());
    EXPECT_EQ(eng_tap_read(g, out.data(), 256), 0);
    EXPECT_EQ(eng_tap_read(g, out.data(), 0), 0);
    EXPECT_EQ(eng_tap_read(g, out.data(), -5), 0);
    EXPECT_EQ(eng_tap_read(g, nullptr, 10), 0);
    EXPECT_EQ(eng_tap_read(nullptr, out.data(), 10), 0);
    eng_tap(nullptr, 1);
    eng_tap(g, 0);
    EXPECT_EQ(eng_tap_read(g, out.data(), 256), 0);
    EXPECT_EQ(out[0], 7.0f);  // nothing copied
}

// Entry 15 of the tape status: 0.5 while selected (not on, full duplex not
// failed), 0 when deselected; nothing opens a microphone here.
TEST(MicApi, SelectionShowsInTheTapeStatus) {
    Eng* g = eng_create(8000, 64);
    ASSERT_NE(g, nullptr);
    std::vector<float> blk(128);
    EXPECT_EQ(tape_status(g, TST_MIC), 0.0);
    eng_mic(g, 1);
    EXPECT_EQ(tape_status(g, TST_MIC), 0.5);
    eng_render(g, blk.data());
    EXPECT_EQ(tape_status(g, TST_MIC), 0.5);
    eng_mic(g, 0);
    EXPECT_EQ(tape_status(g, TST_MIC), 0.0);
    eng_mic(nullptr, 1);
}
