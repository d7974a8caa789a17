// Offline render: plays the tape through the engine block by block, as
// fast as it goes, and collects the stereo mix with the effect tails.
#include "deck.h"
#include "truepeak.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

static int engine_idle(Eng* g) {
    float st[ST_COUNT];
    return eng_status(g, st, ST_COUNT) == ST_COUNT && st[ST_IDLE] > 0.5f;
}

int64_t render_session(Eng* g, const Session& s, const RenderOptions& o, const MixSink& sink) {
    double st[TST_COUNT];
    tape_status(g, st);
    int64_t longest = 0;
    for (int t = 0; t < 4; ++t) longest = std::max<int64_t>(longest, (int64_t)st[TST_AT(t, TRK_LENGTH)]);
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
    // The head moves at most n frames a block while the tape plays, and the
    // tape stops by itself only at its end, at or beyond `to`: so the status
    // (and the engine's lock it takes) is read only from the block in which
    // the head may have reached `to`, and at least every 64 blocks.
    int64_t head = from, block = 0, next_read = 0;
    for (;; ++block) {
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
        if (!stopping && block >= next_read) {
            tape_status(g, st);
            head = (int64_t)st[TST_HEAD];
            const bool stopped = st[TST_STATE] == TS_STOP && st[TST_WANT_STATE] == TS_STOP;
            if (head >= to || (stopped && frames > 8 * n)) {
                eng_tape(g, TC_STOP, 0);
                stopping = true;
            } else {
                next_read = block + std::min<int64_t>(64, std::max<int64_t>(1, (to - head + n - 1) / n));
            }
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

namespace {

// The mix kept for --normalize, whose gain is known only once the whole mix
// has been measured: raw floats in a file beside OUT (where there is room
// for OUT), unlinked as soon as it is made, so nothing is left behind.
struct Spill {
    int fd = -1;
    std::string what;
    ~Spill() {
        if (fd >= 0) close(fd);
    }
    void open_beside(const std::string& out) {
        what = out;
        std::string t = out + ".XXXXXX";
        std::vector<char> name(t.begin(), t.end());
        name.push_back(0);
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) fail(out + ": no room beside it for the mix while it is measured (" + strerror(errno) + ")");
        unlink(name.data());
    }
    void write_all(const float* x, int64_t frames) {
        const char* p = (const char*)x;
        size_t left = (size_t)frames * 2 * sizeof(float);
        while (left > 0) {
            ssize_t k = ::write(fd, p, left);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) fail(what + ": cannot keep the mix while it is measured (" +
                             (k < 0 ? strerror(errno) : "no space") + ")");
            p += k;
            left -= (size_t)k;
        }
    }
    // Reads up to frames frames; returns how many.
    int64_t read_some(float* x, int64_t frames) {
        char* p = (char*)x;
        size_t want = (size_t)frames * 2 * sizeof(float), got = 0;
        while (got < want) {
            ssize_t k = ::read(fd, p + got, want - got);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) fail(what + ": cannot read back the kept mix (" + strerror(errno) + ")");
            if (k == 0) break;
            got += (size_t)k;
        }
        return (int64_t)(got / (2 * sizeof(float)));
    }
};

double parse_level(const std::string& v, const std::string& opt, double lo, double hi, const char* unit) {
    char* end = nullptr;
    double x = strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || !std::isfinite(x) || x < lo || x > hi) {
        char b[160];
        snprintf(b, sizeof b, "%s: '%s' is not a level in %s from %g to %g", opt.c_str(), v.c_str(), unit, lo, hi);
        usage_fail(b);
    }
    return x;
}

std::string fmt_dbtp(double lin) {
    if (!(lin > 0)) return "-inf dBTP";
    char b[32];
    snprintf(b, sizeof b, "%+.1f dBTP", 20 * std::log10(lin));
    return b;
}

}  // namespace

static void render_help() {
    puts("usage: vexdeck render SESSION -o OUT [options]\n"
         "       vexdeck render --demo -o OUT [options]\n"
         "\n"
         "Plays the tape through the engine faster than real time and writes the\n"
         "stereo mix with the effect tails, then prints its peak, true peak and\n"
         "loudness, with a warning when the true peak is above -1 dBTP.\n"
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
         "  --normalize LUFS   bring the mix to this integrated loudness (e.g. -14 for\n"
         "                     streaming, -23 for broadcast), never letting its true\n"
         "                     peak above the ceiling: the gain stops there\n"
         "  --ceiling DBTP     that ceiling, -20 .. 0 (default -1)\n"
         "  --plot PNG         draw the four tracks and the mix into a PNG\n"
         "  -h, --help         this text");
}

int cmd_render(const std::vector<std::string>& a) {
    std::string sess, out, plot;
    bool demo = false;
    double from_s = 0, to_s = -1;
    SampleFormat fmt = SampleFormat::Pcm24;
    std::vector<std::pair<char, std::string>> sets;
    double target = NAN, ceiling = -1;
    bool ceiling_given = false;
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
        else if (x == "--normalize") target = parse_level(arg(), x, -70, 0, "LUFS");
        else if (x == "--ceiling") {
            ceiling = parse_level(arg(), x, -20, 0, "dBTP");
            ceiling_given = true;
        }
        else if (!x.empty() && x[0] == '-') usage_fail("render: unknown option " + x);
        else if (sess.empty()) sess = x;
        else usage_fail("render: unexpected argument " + x);
    }
    if (out.empty()) usage_fail("render: -o OUT is required (try --help)");
    if (demo == !sess.empty()) usage_fail("render: give either SESSION or --demo");
    const bool normalize = !std::isnan(target);
    if (ceiling_given && !normalize) usage_fail("render: --ceiling goes with --normalize");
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
    TruePeak tpm = true_peak_open(2, s.rate);
    MixPeaks peaks;
    Spill spill;
    if (normalize) {
        try {
            spill.open_beside(out);
        } catch (...) {
            audio_out_abandon(file);
            meter_close(meter);
            throw;
        }
    }
    // Loudness, encoding and the plot's summary run on a second thread (to
    // normalize: loudness, true peak and keeping the mix).
    MixQueue q;
    // A 24-bit WAV is packed by the meter as it reads the mix.
    std::vector<uint8_t> packed;
    if (!normalize && file.pack24) packed.resize((size_t)MixQueue::kFrames * 6 + 2);
    std::thread consumer([&] {
        q.consume([&](const float* x, int64_t k) {
            if (normalize) {
                spill.write_all(x, k);
                meter_add(meter, x, k);
            } else if (!packed.empty()) {
                meter_add(meter, x, k, packed.data());
                audio_out_write_pcm24(file, packed.data(), k);
            } else {
                audio_out_write(file, x, k);
                meter_add(meter, x, k);
            }
            if (!normalize && !plot.empty()) peaks.add(x, k);
            true_peak_add(tpm, x, k);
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
    Loudness l = meter_close(meter);
    double tp = true_peak_value(tpm);
    std::string how;
    if (normalize) {
        // One gain for the whole mix: to the loudness asked for, unless that
        // would lift the true peak above the ceiling (a limiter would change
        // the sound; the gain stops instead, and that is said).
        double gain = 1;
        const double top = std::pow(10.0, ceiling / 20);
        char b[256];
        if (!std::isfinite(l.lufs)) {
            how = "the mix is silent: nothing to normalize";
        } else {
            double want = std::pow(10.0, (target - l.lufs) / 20);
            // A hair under the ceiling, so that rounding in the scaling and
            // in the file's samples cannot lift the true peak over it.
            gain = tp > 0 ? std::min(want, top / tp * 0.9998) : want;
            if (gain < want)
                snprintf(b, sizeof b, "gain %+.1f dB, held by the true-peak ceiling of %.1f dBTP (%.1f LUFS "
                         "asked)", 20 * std::log10(gain), ceiling, target);
            else
                snprintf(b, sizeof b, "gain %+.1f dB to %.1f LUFS", 20 * std::log10(gain), target);
            how = b;
        }
        // Second pass: the kept mix, scaled, encoded and measured again.
        Meter m2 = meter_open(2, s.rate);
        TruePeak t2 = true_peak_open(2, s.rate);
        std::vector<float> buf(2 * (size_t)MixQueue::kFrames);
        try {
            if (lseek(spill.fd, 0, SEEK_SET) != 0) fail(out + ": cannot read back the kept mix");
            int64_t k, total = 0;
            const float g32 = (float)gain;
            while ((k = spill.read_some(buf.data(), MixQueue::kFrames)) > 0) {
                for (int64_t i = 0; i < 2 * k; ++i) buf[(size_t)i] *= g32;
                audio_out_write(file, buf.data(), k);
                meter_add(m2, buf.data(), k);
                true_peak_add(t2, buf.data(), k);
                if (!plot.empty()) peaks.add(buf.data(), k);
                total += k;
            }
            if (total != frames) fail(out + ": the kept mix came back short");
        } catch (...) {
            audio_out_abandon(file);
            meter_close(m2);
            throw;
        }
        l = meter_close(m2);
        tp = true_peak_value(t2);
    }
    audio_out_finish(file);
    char* full = realpath(out.c_str(), nullptr);
    if (full) {
        out = full;
        free(full);
    }
    printf("%s: %s, %s, %d Hz stereo, peak %s, true peak %s, loudness %s\n", out.c_str(),
           seconds_str(frames, s.rate).c_str(), file.type.c_str(), file.rate, fmt_db(l.peak_db).c_str(),
           fmt_dbtp(tp).c_str(), fmt_lufs(l.lufs).c_str());
    if (!file.note.empty()) printf("  (%s)\n", file.note.c_str());
    if (normalize) printf("  normalized: %s\n", how.c_str());
    // Above -1 dBTP a converter or a lossy decoder may clip between samples.
    if (tp > std::pow(10.0, -1.0 / 20))
        fprintf(stderr,
                "vexdeck: warning: the true peak %s is above -1 dBTP: players and lossy encoders may clip "
                "it (--normalize LUFS keeps it at or below -1 dBTP)\n",
                fmt_dbtp(tp).c_str());
    if (!plot.empty()) {
        plot_png(plot, g, s, peaks, from);
        printf("%s: waveforms of the four tracks and the mix\n", plot.c_str());
    }
    return 0;
}
