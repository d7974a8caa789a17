// Audio files through libsndfile (WAV, FLAC; 16/24-bit and float) and rate
// conversion through libsoxr.
#include "deck.h"

#include <sndfile.h>
#include <soxr.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

Audio audio_read(const std::string& path) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) fail(path + ": cannot read audio file (" + sf_strerror(nullptr) + ")");
    if (info.channels < 1 || info.channels > 2) {
        sf_close(f);
        fail(path + ": " + std::to_string(info.channels) +
             " channels; only mono and stereo files can be used");
    }
    if (info.samplerate < 1000 || info.samplerate > 768000) {
        sf_close(f);
        fail(path + ": unusable sample rate " + std::to_string(info.samplerate));
    }
    if (info.frames < 0 || info.frames > (sf_count_t)768000 * 3600) {
        sf_close(f);
        fail(path + ": implausible length");
    }
    Audio a;
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.data.resize((size_t)info.frames * info.channels);
    sf_count_t got = sf_readf_float(f, a.data.data(), info.frames);
    int err = sf_error(f);
    sf_close(f);
    if (got != info.frames || err)
        fail(path + ": the file is damaged or truncated (read " + std::to_string((long long)got) +
             " of " + std::to_string((long long)info.frames) + " frames)");
    for (float& x : a.data)
        if (!std::isfinite(x)) x = 0;   // a float file may hold garbage
    return a;
}

Audio audio_resample(const Audio& a, int rate) {
    if (a.rate == rate || a.frames() == 0) {
        Audio b = a;
        b.rate = rate;
        return b;
    }
    Audio b;
    b.rate = rate;
    b.channels = a.channels;
    double ratio = (double)rate / a.rate;
    size_t olen = (size_t)std::ceil(a.frames() * ratio) + 16;
    b.data.resize(olen * a.channels);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    size_t idone = 0, odone = 0;
    soxr_error_t e = soxr_oneshot(a.rate, rate, a.channels, a.data.data(), (size_t)a.frames(), &idone,
                                  b.data.data(), olen, &odone, &io, &q, nullptr);
    if (e) fail(std::string("rate conversion failed: ") + e);
    b.data.resize(odone * a.channels);
    return b;
}

SampleFormat parse_format(const std::string& s) {
    if (s == "16") return SampleFormat::Pcm16;
    if (s == "24") return SampleFormat::Pcm24;
    if (s == "float" || s == "32f") return SampleFormat::Float;
    usage_fail("unknown sample format '" + s + "' (use 16, 24 or float)");
}

static int major_for(const std::string& path) {
    auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (auto& c : ext) c = (char)tolower((unsigned char)c);
    if (ext == "wav") return SF_FORMAT_WAV;
    if (ext == "flac") return SF_FORMAT_FLAC;
    fail(path + ": unknown file type (use .wav or .flac)");
}

AudioOut audio_open_write(const std::string& path, int channels, int rate, SampleFormat fmt) {
    int major = major_for(path);
    int sub = fmt == SampleFormat::Pcm16 ? SF_FORMAT_PCM_16
              : fmt == SampleFormat::Pcm24 ? SF_FORMAT_PCM_24
                                           : SF_FORMAT_FLOAT;
    if (major == SF_FORMAT_FLAC && sub == SF_FORMAT_FLOAT)
        fail(path + ": FLAC holds no float samples (use --bits 16 or 24)");
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = rate;
    info.channels = channels;
    info.format = major | sub;
    AudioOut o;
    o.path = path;
    o.part = path + ".part";
    o.channels = channels;
    SNDFILE* f = sf_open(o.part.c_str(), SFM_WRITE, &info);
    if (!f) fail(path + ": cannot write (" + sf_strerror(nullptr) + ")");
    // Integer files must not wrap on overs; the mix is soft-clipped anyway.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    o.f = f;
    return o;
}

void audio_out_write(AudioOut& o, const float* inter, int64_t frames) {
    SNDFILE* f = (SNDFILE*)o.f;
    if (sf_writef_float(f, inter, frames) != frames) {
        std::string err = sf_strerror(f);
        audio_out_abandon(o);
        fail(o.path + ": write failed (" + err + ")");
    }
}

void audio_out_finish(AudioOut& o) {
    SNDFILE* f = (SNDFILE*)o.f;
    o.f = nullptr;
    std::string err = sf_error(f) ? sf_strerror(f) : "";
    int cerr = sf_close(f);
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
    if (o.f) sf_close((SNDFILE*)o.f);
    o.f = nullptr;
    unlink(o.part.c_str());
}

void audio_write(const std::string& path, const float* inter, int64_t frames, int channels,
                 int rate, SampleFormat fmt) {
    AudioOut o = audio_open_write(path, channels, rate, fmt);
    audio_out_write(o, inter, frames);
    audio_out_finish(o);
}

std::vector<int16_t> track_read(const std::string& path, int rate, const std::string& what) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) fail(what + ": cannot read " + path + " (" + sf_strerror(nullptr) + ")");
    std::string bad;
    if (info.channels != 1) bad = "it has " + std::to_string(info.channels) + " channels, a track has 1";
    else if (info.samplerate != rate)
        bad = "its rate is " + std::to_string(info.samplerate) + " Hz, the session's is " +
              std::to_string(rate) + " Hz";
    else if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
        bad = "it is not 16-bit PCM";
    else if (info.frames > tape_capacity(rate))
        bad = "it is longer than the tape";
    if (!bad.empty()) {
        sf_close(f);
        fail(what + ": " + path + " disagrees with the session (" + bad + ")");
    }
    std::vector<int16_t> d((size_t)info.frames);
    sf_count_t got = sf_readf_short(f, d.data(), info.frames);
    int err = sf_error(f);
    sf_close(f);
    if (got != info.frames || err) fail(what + ": " + path + " is damaged or truncated");
    return d;
}

std::string track_write_fd(int fd, const std::vector<int16_t>& d, int rate) {
    SF_INFO info;
    memset(&info, 0, sizeof info);
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!f) return sf_strerror(nullptr);
    sf_count_t put = sf_writef_short(f, d.data(), (sf_count_t)d.size());
    std::string err = sf_error(f) ? sf_strerror(f) : "";
    sf_write_sync(f);
    int cerr = sf_close(f);
    if (put != (sf_count_t)d.size() || cerr || !err.empty())
        return err.empty() ? (errno ? strerror(errno) : "short write") : err;
    return "";
}
