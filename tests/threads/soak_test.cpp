// Soak: one long take at 48 kHz into one track from a producer thread whose
// clock runs 300 ppm fast or slow, with punches, undo and redo on the way.
// The input is a sawtooth that rises 8 tape steps per producer frame, so
// every tape frame tells where in the input it came from: a lost frame
// shows as a rise of 16, a repeated one as 0, while the resampler's
// interpolation only moves a rise by a step either way.
//
// The default run records 40 s; VEXDSP_SOAK_SECONDS=600 records the full
// ten-minute take (about a minute of machine time, opt-in).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vexdsp.h"

// A namespace of its own: the test program is compiled in batches of files.
namespace soak_test {

namespace {

const int SR = 48000, BLOCK = 256, CHUNK = 256;
const int RISE = 8, PERIOD = 4096;  // tape steps per frame; frames per tooth

float saw(int64_t j) { return (float)((j % PERIOD) * RISE - 16384) / 32767.0f; }

int soak_seconds() {
    const char* e = std::getenv("VEXDSP_SOAK_SECONDS");
    int s = e ? std::atoi(e) : 40;
    return s < 20 ? 20 : (s > 600 ? 600 : s);
}

long resident_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, res = 0;
    if (std::fscanf(f, "%ld %ld", &size, &res) != 2) res = -1;
    std::fclose(f);
    return res * 4;
}

// The producer and the renderer run on their own threads, interleaved in
// the order their clocks give: render b happens at b * T, chunk c at
// c * T / (1 + ppm), T the block period; each waits for the other's events
// that come earlier.
struct Clocks {
    int64_t num, den;  // producer rate / engine rate
    std::atomic<int64_t> rendered{0}, pushed{0};
    // chunks with c / rate < b, i.e. c < b * rate
    int64_t chunks_before(int64_t b) const { return (b * num + den - 1) / den; }
    // blocks with b <= c / rate
    int64_t blocks_up_to(int64_t c) const { return c * den / num + 1; }
};

struct SoakResult {
    int64_t under = 0, drop = 0, settled_under = 0, settled_drop = 0;
    int64_t anomalies = 0, checked = 0, silent_runs = 0, recorded = 0;
    double drift = 0;  // mean of the reported drift over the second half
};

// Frame by frame over [from, end): a rise of RISE (modulo the tooth)
// between neighbours, except at the tooth's edge and near the given punch
// edges; a silent stretch inside counts as a gap.
void check_take(const int16_t* d, int64_t from, int64_t end, const int64_t* edge, int nedge,
                SoakResult& res) {
    bool silent = false;
    for (int64_t k = from; k + 1 < end; k++) {
        bool near_edge = false;
        for (int i = 0; i < nedge; i++)
            near_edge = near_edge || (k > edge[i] - 4 * BLOCK && k < edge[i] + 4 * BLOCK);
        if (d[k] == 0 && d[k + 1] == 0) {
            if (!silent && !near_edge) res.silent_runs++;
            silent = true;
            continue;
        }
        silent = false;
        if (near_edge) continue;
        int rise = ((d[k + 1] - d[k]) % 32768 + 32768) % 32768;
        bool at_tooth = d[k] > 16384 - 4 * RISE || d[k + 1] < -16384 + 4 * RISE ||
                        d[k] < -16384 + 4 * RISE;
        res.checked++;
        if ((rise < RISE - 2 || rise > RISE + 2) && !at_tooth) {
            if (res.anomalies < 5)
                std::printf("frame %lld rises %d (%d -> %d)\n", (long long)k, rise, d[k], d[k + 1]);
            res.anomalies++;
        }
    }
}

SoakResult soak(int ppm, int seconds) {
    SoakResult res;
    Eng* g = eng_create(SR, BLOCK);
    EXPECT_NE(g, nullptr);
    if (!g) return res;
    float tp[TP_COUNT] = {0};
    tp[TP_MON] = 0;
    tp[TP_INGAIN] = tp[TP_OUTVOL] = 1;
    tp[TP_BPM] = 120;
    tp[TP_BEATS] = 4;
    tp[TP_WIND] = 30;
    tp[TP_ARM] = 1;
    tp[TP_IN] = 0;  // track 0 records the left input
    for (int i = 0; i < 4; i++) tp[TP_VOL + i] = 0.8f;
    eng_tape_params(g, tp);

    Clocks ck;
    ck.num = 1000000 + ppm;
    ck.den = 1000000;
    const int64_t blocks = (int64_t)seconds * SR / BLOCK;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::vector<float> st(2 * CHUNK);
        int64_t j = 0;
        for (int64_t c = 0; !stop.load(); c++) {
            while (ck.rendered.load(std::memory_order_acquire) < ck.blocks_up_to(c) - 1) {
                if (stop.load()) return;
                std::this_thread::yield();
            }
            for (int i = 0; i < CHUNK; i++, j++) st[2 * (size_t)i] = st[2 * (size_t)i + 1] = saw(j);
            eng_in_push(g, st.data(), CHUNK);
            ck.pushed.store(c + 1, std::memory_order_release);
        }
    });

    // Transport along the take, in blocks: punch out and in twice, undo and
    // redo the second take, stop at the end.
    const int64_t out1 = blocks * 30 / 100, in1 = blocks * 35 / 100, out2 = blocks * 50 / 100,
                  undo = out2 + 20, in2 = blocks * 55 / 100, settle = 20LL * SR / BLOCK;
    std::vector<int16_t> take2;
    int64_t take2_at = 0;
    std::vector<float> out(2 * BLOCK);
    double s[TST_COUNT], drift_sum = 0, ver = 0;
    int phase = 0;  // 1 undoing, 2 redoing, 3 both done
    int64_t drift_n = 0;
    for (int64_t b = 0; b < blocks + 20; b++) {
        while (ck.pushed.load(std::memory_order_acquire) < ck.chunks_before(b)) std::this_thread::yield();
        if (b == 0) eng_tape(g, TC_REC, 0);
        if (b == out1 || b == out2) eng_tape(g, TC_PLAY, 0);
        if (b == in1 || b == in2) eng_tape(g, TC_REC, 0);
        // Undo and redo are worked off over blocks; the track's version
        // changes once the data is final.
        if (b == undo) {
            take2_at = (int64_t)(in1 * BLOCK);
            const int16_t* d = eng_tape_data(g, 0);
            take2.assign(d + take2_at, d + out2 * BLOCK);
            eng_tape_status(g, s, TST_COUNT);
            ver = s[TST_AT(0, TRK_VERSION)];
            eng_tape(g, TC_UNDO, 0);
            phase = 1;
        } else if (phase == 1 || phase == 2) {
            eng_tape_status(g, s, TST_COUNT);
            if (s[TST_AT(0, TRK_VERSION)] != ver && phase == 1) {
                // The undone take left its old content (silence) behind.
                const int16_t* d = eng_tape_data(g, 0);
                int64_t loud = 0;
                for (size_t i = 0; i < take2.size(); i++) loud += d[take2_at + (int64_t)i] != 0;
                EXPECT_LT(loud, 2 * SR / 100) << "ppm " << ppm << ": undo left the take";
                ver = s[TST_AT(0, TRK_VERSION)];
                eng_tape(g, TC_UNDO, 0);  // redo
                phase = 2;
            } else if (s[TST_AT(0, TRK_VERSION)] != ver) {
                phase = 3;
            }
        }
        if (b == in2) {
            EXPECT_EQ(phase, 3) << "undo and redo were done before the next punch-in";
        }
        if (b == blocks) eng_tape(g, TC_STOP, 0);
        eng_render(g, out.data());
        ck.rendered.store(b + 1, std::memory_order_release);
        if (b == settle) {
            eng_tape_status(g, s, TST_COUNT);
            res.settled_under = (int64_t)s[TST_IN_UNDERRUNS];
            res.settled_drop = (int64_t)s[TST_IN_DROPPED];
        }
        if (b > blocks / 2 && b % 16 == 0) {
            // The reported value moves around the truth block by block with
            // chunks as long as the block; its mean is what must hold.
            eng_tape_status(g, s, TST_COUNT);
            drift_sum += s[TST_DRIFT];
            drift_n++;
        }
    }
    stop.store(true);
    producer.join();
    eng_tape_status(g, s, TST_COUNT);
    res.under = (int64_t)s[TST_IN_UNDERRUNS];
    res.drop = (int64_t)s[TST_IN_DROPPED];
    res.drift = drift_n ? drift_sum / (double)drift_n : 0.0;
    res.recorded = (int64_t)s[TST_AT(0, TRK_LENGTH)];

    // Redo restored the second take exactly (its first and last blocks
    // excepted, where the window edges fall).
    const int16_t* d = eng_tape_data(g, 0);
    int64_t diff = 0;
    for (size_t i = 2 * BLOCK; i + 2 * BLOCK < take2.size(); i++)
        diff += d[take2_at + (int64_t)i] != take2[i];
    EXPECT_EQ(diff, 0) << "ppm " << ppm << ": redo differs from the take";

    const int64_t edge[] = {out1 * BLOCK, in1 * BLOCK, out2 * BLOCK, in2 * BLOCK};
    check_take(d, settle * BLOCK, res.recorded, edge, 4, res);
    std::printf("soak %d s at %+d ppm: %lld frames checked, %lld anomalies, %lld gaps, "
                "underruns %lld (%lld after 20 s), drops %lld, mean reported drift %.1f ppm, "
                "resident %ld KiB\n",
                seconds, ppm, (long long)res.checked, (long long)res.anomalies,
                (long long)res.silent_runs, (long long)(res.under - res.settled_under),
                (long long)res.under, (long long)res.drop, res.drift, resident_kib());
    // Releasing is not part of the interface: the engine stays, as in a host.
    return res;
}

class Soak : public ::testing::TestWithParam<int> {};

TEST_P(Soak, LongTakeLosesNoFrame) {
    const int ppm = GetParam(), seconds = soak_seconds();
    SoakResult r = soak(ppm, seconds);
    EXPECT_GT(r.checked, (int64_t)(seconds - 25) * SR * 8 / 10);
    EXPECT_EQ(r.anomalies, 0);
    EXPECT_EQ(r.silent_runs, 0);
    EXPECT_EQ(r.under, r.settled_under) << "underrun after settling";
    EXPECT_EQ(r.drop, r.settled_drop) << "input dropped after settling";
    // The controller needs longer than the short form to settle its mean.
    if (seconds >= 120) {
        EXPECT_NEAR(r.drift, ppm, 100);
    }
}

// The check finds a frame lost or repeated between producer and tape.
TEST(SoakCheck, FindsALostAndARepeatedFrame) {
    std::vector<int16_t> d;
    for (int64_t j = 0; j < 30000; j++) {
        if (j == 10000) continue;      // lost
        if (j == 20000) d.push_back((int16_t)std::nearbyint(saw(j) * 32767.0f));  // repeated
        d.push_back((int16_t)std::nearbyint(saw(j) * 32767.0f));
    }
    SoakResult r;
    check_take(d.data(), 0, (int64_t)d.size(), nullptr, 0, r);
    EXPECT_EQ(r.anomalies, 2);
    EXPECT_EQ(r.silent_runs, 0);
}

INSTANTIATE_TEST_SUITE_P(Producer, Soak, ::testing::Values(300, -300));

}  // namespace

}  // namespace soak_test
