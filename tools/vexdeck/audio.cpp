// Audio files through libsndfile (WAV, FLAC, MP3, Ogg in; 16/24-bit and
// float; MP3, Ogg Vorbis and Opus out where the library encodes them) and
// rate conversion through libsoxr.
#include "deck.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
// Closes what it holds on every path out.
struct InFile {
    int fd = -1;
    SNDFILE* f = nullptr;
    soxr_t rs = nullptr;
    ~InFile() {
        if (rs) soxr_delete(rs);
        if (f) sf_close(f);
        if (fd >= 0) close(fd);
    }
};

const char* file_kind(mode_t m) {
    if (S_ISDIR(m)) return "a folder";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
    if (S_ISSOCK(m)) return "a socket";
    return "not a regular file";
}

// Compressed formats whose headers only estimate the length.
bool length_is_estimate(int format) {
    int major = format & SF_FORMAT_TYPEMASK;
    return major == SF_FORMAT_OGG || major == 0x230000 /* SF_FORMAT_MPEG */;
}
}  // namespace

bool audio_stream(const std::string& path, int rate, int64_t max_frames, AudioInfo* out,
                  const std::function<void(const float*, int64_t)>& fn) {
    InFile in;
    // Non-blocking, so that a FIFO cannot hold the open; it is refused next.
    in.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in.fd < 0) fail(path + ": cannot read audio file (" + strerror(errno) + ")");
    struct stat st;
    if (fstat(in.fd, &st) != 0) fail(path + ": cannot read audio file (" + strerror(errno) + ")");
    if (!S_ISREG(st.st_mode))
        fail(path + ": cannot read audio file (it is " + file_kind(st.st_mode) + ")");
    SF_INFO info;
    memset(&info, 0, sizeof info);
    in.f = sf_open_fd(in.fd, SFM_READ, &info, SF_FALSE);
    if (!in.f) fail(path + ": cannot read audio file (" + sf_strerror(nullptr) + ")");
    if (info.channels < 1 || info.channels > 2)
        fail(path + ": " + std::to_string(info.channels) +
             " channels; only mono and stereo files can be used");
    if (info.samplerate < 1000 || info.samplerate > 768000)
        fail(path + ": unusable sample rate " + std::to_string(info.samplerate));
    const int ch = info.channels;
    AudioInfo ai;
    ai.file_rate = info.samplerate;
    ai.channels = ch;
    if (out) *out = ai;
    const bool convert = info.samplerate != rate;
    if (convert) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t e = nullptr;
        in.rs = soxr_create(info.samplerate, rate, (unsigned)ch, &e, &io, &q, nullptr);
        if (!in.rs || e) fail(std::string("rate conversion failed: ") + (e ? e : "out of memory"));
    }
    const double ratio = (double)rate / info.samplerate;
    // Chunks of the file, and room for what one chunk becomes after the
    // conversion (plus the converter's own delay, flushed at the end).
    const int64_t chunk = 16384;
    const int64_t ochunk = (int64_t)std::ceil(chunk * ratio) + 4096;
    std::vector<float> buf((size_t)(chunk * ch)), obuf(convert ? (size_t)(ochunk * ch) : 0);
    int64_t read = 0, delivered = 0;
    bool more = false;
    auto deliver = [&](float* d, int64_t n) {
        if (delivered + n > max_frames) {
            n = max_frames - delivered;
            more = true;
        }
        for (int64_t i = 0; i < n * ch; ++i)
            if (!std::isfinite(d[i])) d[i] = 0;   // a float file may hold garbage
        if (n > 0) fn(d, n);
        delivered += n;
    };
    for (;;) {
        sf_count_t got = sf_readf_float(in.f, buf.data(), chunk);
        if (got < 0) got = 0;
        read += got;
        if (!convert) {
            deliver(buf.data(), got);
        } else {
            // got == 0: the end, flush the converter.
            size_t ilen = (size_t)got;
            const float* ip = got ? buf.data() : nullptr;
            for (;;) {
                size_t idone = 0, odone = 0;
                soxr_error_t e = soxr_process(in.rs, ip, ilen, &idone, obuf.data(), (size_t)ochunk, &odone);
                if (e) fail(std::string("rate conversion failed: ") + e);
                deliver(obuf.data(), (int64_t)odone);
                if (more) break;
                if (ip) {
                    ip += idone * ch;
                    ilen -= idone;
                    if (ilen == 0 && odone < (size_t)ochunk) break;
                } else if (odone == 0) {
                    break;
                }
            }
        }
        if (more || got == 0) break;
        // Frames beyond the tape are never kept; a file far longer than it
        // stops here instead of being converted to the end.
        if ((double)read * ratio > (double)max_frames + 64) {
            more = true;
            break;
        }
    }
    if (sf_error(in.f))
        fail(path + ": the file is damaged or truncated (" + sf_strerror(in.f) + " after " +
             std::to_string((long long)read) + " frames)");
    if (!more && !length_is_estimate(info.format) && read < info.frames)
        fail(path + ": the file is damaged or truncated (read " + std::to_string((long long)read) + " of " +
             std::to_string((long long)info.frames) + " frames)");
    return more;
}

Audio audio_read(const std::string& path, int rate, int64_t max_frames, bool* longer) {
    Audio a;
    AudioInfo ai;
    a.rate = rate;
    // Room for the most that may come (untouched memory costs nothing), so
    // the samples are never moved while they arrive.
    a.data.reserve((size_t)max_frames * 2);
    bool more = audio_stream(path, rate, max_frames, &ai, [&](const float* d, int64_t n) {
        a.data.insert(a.data.end(), d, d + n * ai.channels);
    });
    a.file_rate = ai.file_rate;
    a.channels = ai.channels;
    if (longer) *longer = more;
    return a;
}

SampleFormat parse_format(const std::string& s) {
    if (s == "16") return SampleFormat::Pcm16;
    if (s == "24") return SampleFormat::Pcm24;
    if (s == "float" || s == "32f") return SampleFormat::Float;
    usage_fail("unknown sample format '" + s + "' (use 16, 24 or float)");
}

namespace {

// libsndfile's numbers for the compressed formats (as its header gives
// them; kept here so that the deck also builds against headers older than
// the encoders). Whether the installed library can write them is asked at
// run time.
constexpr int kSfOgg = 0x200000, kSfMpeg = 0x230000;
constexpr int kSfVorbis = 0x0060, kSfOpus = 0x0064, kSfMp3 = 0x0082;

struct OutType {
    const char* ext;
    const char* name;
    int major, sub;   // sub 0: from --bits
    bool lossy;
    const int* rates; // the rates the encoder takes (0-terminated), or null: any
    double level;     // libsndfile's compression level for a lossy format
};

const int kOpusRates[] = {8000, 12000, 16000, 24000, 48000, 0};
const int kMp3Rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 0};

// Lossy formats at a variable bit rate of high quality, files to share
// rather than to master: measured on the demo mix at 48 kHz, about 190 kbps
// MP3 and Vorbis and 160 kbps Opus.
const OutType kOutTypes[] = {
    {"wav", "WAV", SF_FORMAT_WAV, 0, false, nullptr, 0},
    {"flac", "FLAC", SF_FORMAT_FLAC, 0, false, nullptr, 0},
    {"mp3", "MP3", kSfMpeg, kSfMp3, true, kMp3Rates, 0.2},
    {"ogg", "Ogg Vorbis", kSfOgg, kSfVorbis, true, nullptr, 0.3},
    {"oga", "Ogg Vorbis", kSfOgg, kSfVorbis, true, nullptr, 0.3},
    {"opus", "Opus", kSfOgg, kSfOpus, true, kOpusRates, 0.7},
};

bool can_write(const OutType& t, int channels, int rate) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = rate;
    info.channels = channels;
    info.format = t.major | (t.sub ? t.sub : SF_FORMAT_PCM_16);
    return sf_format_check(&info) != 0;
}

// ".wav, .flac, .mp3 ..." as far as this libsndfile writes them.
std::string writable_list(int channels) {
    std::string l;
    for (const auto& t : kOutTypes)
        if (can_write(t, channels, 48000)) l += (l.empty() ? "." : ", .") + std::string(t.ext);
    return l;
}

const OutType& out_type(const std::string& path, int channels) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                          ? ""
                          : path.substr(dot + 1);
    for (auto& c : ext) c = (char)tolower((unsigned char)c);
    for (const auto& t : kOutTypes)
        if (ext == t.ext) {
            if (!can_write(t, channels, 48000))
                fail(path + ": the installed libsndfile cannot write " + t.name + " (it writes " +
                     writable_list(channels) + ")");
            return t;
        }
    fail(path + ": unknown file type (use " + writable_list(channels) + ")");
}

// libsndfile writes a mix in pieces of a few kilobytes, one system call
// each; a render writes hundreds of megabytes, so the pieces are gathered
// here and written a mebibyte at a time.
struct Spool {
    int fd = -1;
    std::vector<char> buf;
    size_t used = 0;
    int err = 0;   // the first write error, reported by finish
};

bool spool_flush(Spool& s) {
    size_t at = 0;
    while (at < s.used) {
        ssize_t k = ::write(s.fd, s.buf.data() + at, s.used - at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            if (!s.err) s.err = k < 0 ? errno : ENOSPC;
            s.used = 0;
            return false;
        }
        at += (size_t)k;
    }
    s.used = 0;
    return true;
}

sf_count_t spool_len(void* u) {
    Spool& s = *(Spool*)u;
    if (!spool_flush(s)) return -1;
    struct stat st;
    return fstat(s.fd, &st) == 0 ? (sf_count_t)st.st_size : -1;
}

sf_count_t spool_seek(sf_count_t off, int whence, void* u) {
    Spool& s = *(Spool*)u;
    if (!spool_flush(s)) return -1;
    return (sf_count_t)lseek(s.fd, (off_t)off, whence);
}

sf_count_t spool_read(void* ptr, sf_count_t n, void* u) {
    Spool& s = *(Spool*)u;
    if (!spool_flush(s)) return 0;
    sf_count_t got = 0;
    while (got < n) {
        ssize_t k = ::read(s.fd, (char*)ptr + got, (size_t)(n - got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += k;
    }
    return got;
}

sf_count_t spool_write(const void* ptr, sf_count_t n, void* u) {
    Spool& s = *(Spool*)u;
    const char* p = (const char*)ptr;
    sf_count_t done = 0;
    while (done < n) {
        if (s.used == s.buf.size() && !spool_flush(s)) return done;
        size_t k = std::min(s.buf.size() - s.used, (size_t)(n - done));
        memcpy(s.buf.data() + s.used, p + done, k);
        s.used += k;
        done += (sf_count_t)k;
    }
    return done;
}

sf_count_t spool_tell(void* u) {
    Spool& s = *(Spool*)u;
    off_t at = lseek(s.fd, 0, SEEK_CUR);
    return at < 0 ? -1 : (sf_count_t)at + (sf_count_t)s.used;
}

// Writes what is left and closes the file; false (errno set) if any write
// failed.
bool spool_close(AudioOut& o) {
    Spool* s = (Spool*)o.io;
    o.io = nullptr;
    if (!s) return true;
    bool ok = spool_flush(*s) && !s->err;
    int e = s->err;
    if (close(s->fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    delete s;
    errno = e;
    return ok;
}

void close_resampler(AudioOut& o) {
    if (o.rs) soxr_delete((soxr_t)o.rs);
    o.rs = nullptr;
}

}  // namespace

AudioOut audio_open_write(const std::string& path, int channels, int rate, SampleFormat fmt) {
    const OutType& t = out_type(path, channels);
    int sub = t.sub;
    if (!sub) {
        sub = fmt == SampleFormat::Pcm16 ? SF_FORMAT_PCM_16
              : fmt == SampleFormat::Pcm24 ? SF_FORMAT_PCM_24
                                           : SF_FORMAT_FLOAT;
        if (t.major == SF_FORMAT_FLAC && sub == SF_FORMAT_FLOAT)
            fail(path + ": FLAC holds no float samples (use --bits 16 or 24)");
    }
    // A lossy format that does not take this rate gets 48000 Hz.
    int file_rate = rate;
    if (t.rates) {
        bool ok = false;
        for (const int* r = t.rates; *r; ++r) ok = ok || *r == rate;
        if (!ok) file_rate = 48000;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = file_rate;
    info.channels = channels;
    info.format = t.major | sub;
    AudioOut o;
    o.path = path;
    o.channels = channels;
    o.rate = file_rate;
    o.type = t.name;
    o.lossy = t.lossy;
    // The mix grows under a fresh name of its own beside OUT (never one that
    // exists already, nor a link someone left there), renamed over OUT only
    // when it is complete.
    std::string tmpl = path + ".XXXXXX.part";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back(0);
    int fd = mkostemps(name.data(), 5, O_CLOEXEC);
    if (fd < 0) fail(path + ": cannot write " + t.name + " (" + strerror(errno) + ")");
    o.part = name.data();
    // mkostemps makes the file private; the mix gets the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        std::string e = strerror(errno);
        close(fd);
        unlink(o.part.c_str());
        fail(path + ": cannot write " + t.name + " (" + e + ")");
    }
    Spool* sp = new Spool;
    sp->fd = fd;
    sp->buf.resize(1 << 20);
    o.io = sp;
    static SF_VIRTUAL_IO vio = {spool_len, spool_seek, spool_read, spool_write, spool_tell};
    SNDFILE* f = sf_open_virtual(&vio, SFM_WRITE, &info, sp);
    if (!f) {
        std::string e = sf_strerror(nullptr);
        spool_close(o);
        unlink(o.part.c_str());
        fail(path + ": cannot write " + t.name + " (" + e + ")");
    }
    o.f = f;
    if (t.lossy) {
        int mode = SF_BITRATE_MODE_VARIABLE;
        double level = t.level;
        sf_command(f, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        sf_command(f, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    } else {
        // Integer files must not wrap on overs; the mix is soft-clipped anyway.
        sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        o.pack24 = t.major == SF_FORMAT_WAV && sub == SF_FORMAT_PCM_24 && file_rate == rate;
    }
    if (file_rate != rate) {
        soxr_error_t e = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        o.rs = soxr_create(rate, file_rate, (unsigned)channels, &e, &io, &q, nullptr);
        if (!o.rs) {
            audio_out_abandon(o);
            fail(std::string("rate conversion failed: ") + (e ? e : "out of memory"));
        }
        o.note = std::string(t.name) + " takes no " + std::to_string(rate) + " Hz: encoded at " +
                 std::to_string(file_rate) + " Hz";
    }
    return o;
}

void pack_pcm24(const float* x, size_t n, uint8_t* out) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(2147483648.0f);
    for (; i + 4 <= n; i += 4) {
        const __m128 s = _mm_mul_ps(_mm_loadu_ps(x + i), scale);
        // cvtps2dq rounds to nearest even as lrintf does and gives INT_MIN
        // for anything out of range; flipping every bit makes that INT_MAX
        // for the positive overs.
        __m128i v = _mm_cvtps_epi32(s);
        v = _mm_xor_si128(v, _mm_castps_si128(_mm_cmpge_ps(s, scale)));
        alignas(16) int32_t w[4];
        _mm_store_si128((__m128i*)w, _mm_srai_epi32(v, 8));
        const uint64_t lo = ((uint64_t)(uint32_t)w[0] & 0xffffff) | (((uint64_t)(uint32_t)w[1] & 0xffffff) << 24) |
                            ((uint64_t)(uint32_t)w[2] << 48);
        const uint32_t hi = (((uint32_t)w[2] >> 16) & 0xff) | ((uint32_t)w[3] << 8);
        memcpy(out, &lo, 8);
        memcpy(out + 8, &hi, 4);
        out += 12;
    }
#endif
    for (; i < n; ++i) {
        const float s = x[i] * 2147483648.0f;
        // A NaN comes out as the negative full scale, as there.
        const int32_t v = s >= 2147483648.0f ? INT32_MAX : !(s > -2147483648.0f) ? INT32_MIN : (int32_t)lrintf(s);
        out[0] = (uint8_t)(v >> 8);
        out[1] = (uint8_t)(v >> 16);
        out[2] = (uint8_t)(v >> 24);
        out += 3;
    }
}

static void put_raw(AudioOut& o, const uint8_t* bytes, int64_t frames) {
    SNDFILE* f = (SNDFILE*)o.f;
    const sf_count_t len = (sf_count_t)(frames * o.channels * 3);
    if (sf_write_raw(f, bytes, len) != len) {
        std::string err = sf_strerror(f);
        audio_out_abandon(o);
        fail(o.path + ": write failed (" + err + ")");
    }
}

static void put(AudioOut& o, const float* inter, int64_t frames) {
    SNDFILE* f = (SNDFILE*)o.f;
    if (o.pack24) {
        // libsndfile converts sample by sample; the same conversion in
        // vectors here costs a fraction of that on a long mix.
        const int64_t piece = 8192;
        o.bytes.resize((size_t)(piece * o.channels * 3));
        for (int64_t at = 0; at < frames; at += piece) {
            const int64_t k = std::min(piece, frames - at);
            pack_pcm24(inter + at * o.channels, (size_t)(k * o.channels), o.bytes.data());
            put_raw(o, o.bytes.data(), k);
        }
        return;
    }
    if (sf_writef_float(f, inter, frames) != frames) {
        std::string err = sf_strerror(f);
        audio_out_abandon(o);
        fail(o.path + ": write failed (" + err + ")");
    }
}

// Passes frames through the rate converter (in null: flush its tail).
static void convert(AudioOut& o, const float* in, int64_t frames) {
    const size_t room = 8192;
    o.buf.resize(room * (size_t)o.channels);
    int64_t at = 0;
    for (;;) {
        size_t idone = 0, odone = 0;
        const float* src = in ? in + at * o.channels : nullptr;
        size_t ilen = in ? (size_t)(frames - at) : 0;
        soxr_error_t e = soxr_process((soxr_t)o.rs, src, ilen, &idone, o.buf.data(), room, &odone);
        if (e) {
            audio_out_abandon(o);
            fail(std::string("rate conversion failed: ") + e);
        }
        if (odone) put(o, o.buf.data(), (int64_t)odone);
        at += (int64_t)idone;
        if (in ? at >= frames && odone < room : odone == 0) return;
    }
}

void audio_out_write(AudioOut& o, const float* inter, int64_t frames) {
    if (frames <= 0) return;
    if (o.rs) convert(o, inter, frames);
    else put(o, inter, frames);
}

void audio_out_write_pcm24(AudioOut& o, const uint8_t* bytes, int64_t frames) {
    if (!o.pack24) fail("internal: " + o.path + " takes no packed samples");
    if (frames > 0) put_raw(o, bytes, frames);
}

void audio_out_finish(AudioOut& o) {
    if (o.rs) convert(o, nullptr, 0);
    close_resampler(o);
    SNDFILE* f = (SNDFILE*)o.f;
    o.f = nullptr;
    std::string err = sf_error(f) ? sf_strerror(f) : "";
    int cerr = sf_close(f);
    // The last of the mix and libsndfile's final header reach the file now.
    if (!spool_close(o) && err.empty() && !cerr) err = strerror(errno);
    if (!err.empty() || cerr) {
        unlink(o.part.c_str());
        fail(o.path + ": write failed (" + (err.empty() ? sf_error_number(cerr) : err) + ")");
    }
    if (rename(o.part.c_str(), o.path.c_str()) != 0) {
        std::string e = strerror(errno);
        unlink(o.part.c_str());
        fail(o.path + ": " + e);
    }
}

void audio_out_abandon(AudioOut& o) {
    close_resampler(o);
    if (o.f) sf_close((SNDFILE*)o.f);
    o.f = nullptr;
    spool_close(o);
    unlink(o.part.c_str());
}

void audio_write(const std::string& path, const float* inter, int64_t frames, int channels,
                 int rate, SampleFormat fmt) {
    AudioOut o = audio_open_write(path, channels, rate, fmt);
    audio_out_write(o, inter, frames);
    audio_out_finish(o);
}

std::string track_write_fd(int fd, const int16_t* d, int64_t n, int rate) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!f) return sf_strerror(nullptr);
    sf_count_t put = sf_writef_short(f, d, (sf_count_t)n);
    std::string err = sf_error(f) ? sf_strerror(f) : "";
    sf_write_sync(f);
    int cerr = sf_close(f);
    if (put != (sf_count_t)n || cerr || !err.empty())
        return err.empty() ? (errno ? strerror(errno) : "short write") : err;
    return "";
}
