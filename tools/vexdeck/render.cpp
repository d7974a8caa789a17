// Offline render: plays the tape through the engine block by block, as
// fast as it goes, and collects the stereo mix with the effect tails.
#include "deck.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

static int engine_idle(Eng* g) {
    float st[12];
    return eng_status(g, st, 12) == 12 && st[4] > 0.5f;
}

int64_t render_session(Eng* g, const Session& s, const RenderOptions& o, const MixSink& sink) {
    double st[56];
    tape_status(g, st);
    int64_t longest = 0;
    for (int t = 0; t < 4; ++t) longest = std::max<int64_t>(longest, (int64_t)st[24 + 8 * t]);
    int64_t from = o.from, to = o.to < 0 ? longest : std::min<int64_t>(o.to, eng_tape_max(g));
    if (to <= from) fail("nothing to render between " + seconds_str(from, s.rate) + " and " +
                         seconds_str(std::max<int64_t>(to, 0), s.rate) + " (is the session empty?)");
    const int n = kBlock;
    const int64_t max_tail = (int64_t)(o.max_tail_s * s.rate);
    std::vector<float> out(2 * n);
    // Quiet blocks after the rendered range wait here: they are written only
    // when more sound follows, so the quiet the engine waits out before it
    // calls itself idle does not end up in the file.
    std::vector<float> held;

    eng_tape(g, TC_LOCATE, (int)from);
    eng_tape(g, TC_PLAY, 0);
    bool stopping = false;
    int64_t frames = 0, tail = 0;
    int tick = 0;
    for (;;) {
        eng_render(g, out.data());
        if (stopping && engine_idle(g)) break;   // the block is the idle signal, not audio
        bool loud = false;
        for (int i = 0; i < 2 * n && !loud; ++i) loud = std::fabs(out[i]) > 1.0f / 65536;
        if (frames + (int64_t)held.size() / 2 < to - from || loud) {
            if (!held.empty()) {
                sink(held.data(), (int64_t)held.size() / 2);
                frames += (int64_t)held.size() / 2;
                held.clear();
            }
            sink(out.data(), n);
            frames += n;
        } else {
            held.insert(held.end(), out.begin(), out.end());
        }
        tape_status(g, st);
        int64_t head = (int64_t)st[0];
        if (!stopping && (head >= to || (st[1] == TS_STOP && st[4] == TS_STOP && frames > 8 * n))) {
            eng_tape(g, TC_STOP, 0);
            stopping = true;
        } else if (stopping && (tail += n) >= max_tail) {
            break;
        }
        if (o.progress && (++tick & 63) == 0)
            progress_bar("render", stopping ? 1.0 : (double)(head - from) / (double)(to - from));
    }
    if (o.progress) progress_done();
    return frames;
}

namespace {
// The mix on its way from the render loop to the thread that meters,
// encodes and plots it: a fixed ring of chunk buffers, so the memory stays
// bounded however long the mix is, and the render waits whenever that
// thread falls behind. The chunk being filled belongs to the render loop,
// the published ones to the other thread, until it hands them back.
struct MixQueue {
    static const int kSlots = 8;
    static const int64_t kFrames = 32768;
    std::vector<float> buf[kSlots];
    int64_t len[kSlots] = {};
    int head = 0, count = 0;   // the chunk being filled; chunks published
    bool closed = false;       // no more chunks will come
    bool failed = false;       // the consumer stopped; why:
    std::string error;
    std::mutex mu;
    std::condition_variable cv;

    MixQueue() {
        for (auto& b : buf) b.resize((size_t)kFrames * 2);
    }
    // Render side: appends frames, publishing full chunks.
    void put(const float* x, int64_t n) {
        while (n > 0) {
            int64_t k = std::min(n, kFrames - len[head]);
            memcpy(&buf[head][(size_t)len[head] * 2], x, sizeof(float) * 2 * (size_t)k);
            len[head] += k;
            x += 2 * k;
            n -= k;
            if (len[head] == kFrames) publish();
        }
    }
    void publish() {
        std::unique_lock<std::mutex> lk(mu);
        ++count;
        cv.notify_all();
        // The next chunk to fill must have been handed back.
        cv.wait(lk, [&] { return count < kSlots || failed; });
        if (failed) fail(error);
        head = (head + 1) % kSlots;
        len[head] = 0;
    }
    void close() {
        std::lock_guard<std::mutex> lk(mu);
        if (len[head] > 0) ++count;
        closed = true;
        cv.notify_all();
    }
    // Consumer side: runs fn on every chunk in order until the queue is
    // closed and empty; a failure in fn stops the render.
    void consume(const std::function<void(const float*, int64_t)>& fn) {
        int tail = 0;
        for (;;) {
            std::unique_lock<std::mutex> lk(mu);
            cv.wait(lk, [&] { return count > 0 || closed; });
            if (count == 0) return;
            lk.unlock();
            try {
                fn(buf[tail].data(), len[tail]);
            } catch (const std::exception& e) {
                lk.lock();
                failed = true;
                error = e.what();
                cv.notify_all();
                return;
            }
            lk.lock();
            tail = (tail + 1) % kSlots;
            --count;
            cv.notify_all();
        }
    }
};
}  // namespace

static void render_help() {
    puts("usage: vexdeck render SESSION -o OUT [options]\n"
         "       vexdeck render --demo -o OUT [options]\n"
         "\n"
         "Plays the tape through the engine faster than real time and writes the\n"
         "stereo mix with the effect tails, then prints its peak and loudness.\n"
         "\n"
         "  -o, --output OUT   mix file: .wav or .flac; .mp3, .ogg (Vorbis) or .opus\n"
         "                     where the installed libsndfile encodes them\n"
         "  --demo             render the built-in demo session instead of SESSION\n"
         "  --from S           start at S seconds (default 0)\n"
         "  --to S             stop the tape at S seconds (default: end of the\n"
         "                     longest track); tails still ring out\n"
         "  --fx NAME=VALUE    override an effect parameter for this render\n"
         "                     (repeatable; see `vexdeck info --params`)\n"
         "  --tape NAME=VALUE  override a tape parameter, e.g. track2.pan=-0.5\n"
         "  --bits 16|24|float sample format of a WAV or FLAC OUT (default 24)\n"
         "  --plot PNG         draw the four tracks and the mix into a PNG\n"
         "  -h, --help         this text");
}

int cmd_render(const std::vector<std::string>& a) {
    std::string sess, out, plot;
    bool demo = false;
    double from_s = 0, to_s = -1;
    SampleFormat fmt = SampleFormat::Pcm24;
    std::vector<std::pair<char, std::string>> sets;
    for (size_t i = 0; i < a.size(); ++i) {
        const std::string& x = a[i];
        auto arg = [&]() -> std::string {
            if (i + 1 >= a.size()) usage_fail(x + " needs a value");
            return a[++i];
        };
        if (x == "-h" || x == "--help") { render_help(); return 0; }
        else if (x == "-o" || x == "--output") out = arg();
        else if (x == "--demo") demo = true;
        else if (x == "--from") from_s = parse_seconds(arg(), x);
        else if (x == "--to") to_s = parse_seconds(arg(), x);
        else if (x == "--fx") sets.push_back({'f', arg()});
        else if (x == "--tape") sets.push_back({'t', arg()});
        else if (x == "--bits") fmt = parse_format(arg());
        else if (x == "--plot") plot = arg();
        else if (!x.empty() && x[0] == '-') usage_fail("render: unknown option " + x);
        else if (sess.empty()) sess = x;
        else usage_fail("render: unexpected argument " + x);
    }
    if (out.empty()) usage_fail("render: -o OUT is required (try --help)");
    if (demo == !sess.empty()) usage_fail("render: give either SESSION or --demo");
    Session s = demo ? demo_session(48000) : session_load(sess, Access::Read);
    std::string note = apply_params(sets, s.fx, s.tp);
    if (!note.empty()) printf("%s\n", note.c_str());
    int64_t from = (int64_t)std::llround(from_s * s.rate);
    int64_t to = to_s < 0 ? -1 : (int64_t)std::llround(to_s * s.rate);
    if (from > tape_capacity(s.rate)) usage_fail("--from is beyond the end of the tape");
    if (to >= 0 && to <= from) usage_fail("--to must lie after --from");
    Eng* g = engine_for(s);
    // The engine holds the tracks now: other commands may change the
    // session while the mix is written.
    session_unlock(s);
    for (auto& t : s.track)
        if (t.fresh) t.clear();
    RenderOptions o;
    o.from = from;
    o.to = to;
    o.progress = is_terminal_stderr();
    AudioOut file = audio_open_write(out, 2, s.rate, fmt);
    Meter meter = meter_open(2, s.rate);
    MixPeaks peaks;
    // Loudness, encoding and the plot's summary run on a second thread.
    MixQueue q;
    std::thread consumer([&] {
        q.consume([&](const float* x, int64_t k) {
            audio_out_write(file, x, k);
            meter_add(meter, x, k);
            if (!plot.empty()) peaks.add(x, k);
        });
    });
    int64_t frames = 0;
    std::string failed;
    try {
        frames = render_session(g, s, o, [&](const float* x, int64_t k) { q.put(x, k); });
    } catch (const DeckError& e) {
        failed = e.what();
    }
    q.close();
    consumer.join();
    if (failed.empty() && q.failed) failed = q.error;
    if (!failed.empty()) {
        audio_out_abandon(file);
        meter_close(meter);
        fail(failed);
    }
    audio_out_finish(file);
    Loudness l = meter_close(meter);
    char* full = realpath(out.c_str(), nullptr);
    if (full) {
        out = full;
        free(full);
    }
    printf("%s: %s, %s, %d Hz stereo, peak %s, loudness %s\n", out.c_str(),
           seconds_str(frames, s.rate).c_str(), file.type.c_str(), file.rate, fmt_db(l.peak_db).c_str(),
           fmt_lufs(l.lufs).c_str());
    if (!file.note.empty()) printf("  (%s)\n", file.note.c_str());
    if (!plot.empty()) {
        plot_png(plot, g, s, peaks, from);
        printf("%s: waveforms of the four tracks and the mix\n", plot.c_str());
    }
    return 0;
}
