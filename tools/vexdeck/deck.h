// vexdeck: a four-track deck on the command line, built on the public
// vexdsp interface only. Shared declarations of its parts.
#pragma once

#include <vexdsp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Every failure the user should see ends up here: one clear line, then a
// non-zero exit. Usage errors exit with 2, everything else with 1.
struct DeckError : std::runtime_error {
    int code;
    explicit DeckError(const std::string& m, int c = 1) : std::runtime_error(m), code(c) {}
};
[[noreturn]] void fail(const std::string& msg);
[[noreturn]] void usage_fail(const std::string& msg);
// Device names for the engine, one per line; each is checked so that it
// reaches the engine whole, and the list fits max characters.
std::string device_lines(const std::vector<std::string>& names, const std::string& opt, size_t max);

// ---- parameters (params.cpp) ------------------------------------------
// A named engine parameter: which block, which index, its default and the
// range a session may hold. Switches take on or off (or 1 and 0); whole
// numbers take no fraction (the engine would truncate it).
enum class Kind { Number, Whole, Switch };
struct ParamDef {
    const char* name;
    int index;
    float def, lo, hi;
    const char* help;
    Kind kind = Kind::Number;
    int count = 1;  // 4 for a per-track group: index + track
};
const std::vector<ParamDef>& fx_params();
const std::vector<ParamDef>& tape_params();    // global tape controls
const std::vector<ParamDef>& track_params();   // per track: index is the base TP_*
void fx_defaults(float* p);
void tape_defaults(float* p);
// Parses "NAME=VALUE" into the block; names are fx names for kind 'f', tape
// names or trackN.NAME for kind 't'. Fails with a clear message.
void set_param(char kind, const std::string& assignment, float* fx, float* tp);
// Applies --fx/--tape assignments in order ('f' or 't' with NAME=VALUE).
// Returns a note for the user, or "": a metronome switched on with the
// click level at 0 gets kMetronomeClick, unless the same command set the
// click to 0, which is then said to be silent.
constexpr float kMetronomeClick = 0.3f;   // about -10 dB
std::string apply_params(const std::vector<std::pair<char, std::string>>& sets, float* fx, float* tp);
// Checks a value for a named parameter and returns it (fails when out of range).
float check_value(const ParamDef& d, double v, const std::string& where);

// ---- sessions (session.cpp) -------------------------------------------
// One track's audio as a session holds it: either a file in the session
// folder, read when needed, or samples not saved yet (fresh), held here or
// borrowed from the engine's tape for as long as the engine lives.
struct TrackAudio {
    std::string file;            // a file in the session folder, or ""
    int64_t frames = 0;
    bool fresh = false;          // the next save writes these samples
    std::vector<int16_t> own;
    const int16_t* ext = nullptr;
    const int16_t* data() const { return ext ? ext : own.data(); }
    bool empty() const { return frames == 0; }
    void set(std::vector<int16_t> d);           // fresh samples, kept here
    void borrow(const int16_t* d, int64_t n);   // fresh samples, kept elsewhere
    void clear();                               // an empty track
};
// The open session folder: its descriptor (every file is opened relative
// to it, never through a link) and the advisory lock on it. Shared by the
// copies of a Session.
struct SessionFolder;
enum class Access {
    Read,     // shared lock while the session is read (session_unlock ends it)
    Change    // exclusive lock for a command that reads, changes and saves
};
struct Session {
    std::string dir;
    std::shared_ptr<SessionFolder> folder;
    int rate = 48000;
    int64_t head = 0;
    int generation = 0;
    float fx[P_COUNT];
    float tp[TP_COUNT];
    TrackAudio track[4];
    // What `undo` needs: the tracks a take changed, as they were before it
    // (state 1) or as the take left them (state 2, after an undo).
    int undo_state = 0;              // 0 nothing, 1 undoable, 2 undone
    bool undo_has[4] = {false, false, false, false};
    TrackAudio undo_track[4];
    Session();
};
// Opens a session folder under its lock (a second writer waits briefly,
// then is refused with a message naming the holder), checks that every
// file the deck reads or writes there is a regular file, and reads
// session.json and the headers of the track files it names; samples are
// read later (engine_load, track_stream).
Session session_load(const std::string& dir, Access a = Access::Change);
// Makes dir (new or empty) the folder of the unsaved session s, locked.
void session_create(Session& s, const std::string& dir);
// Writes the session atomically: only fresh tracks get new files, the text
// file is swapped in by rename, and then only the files the previous
// session.json named and the new one does not are removed. The previous
// session stays intact on any error. Refuses to overwrite a session that
// another command saved since this one was loaded.
void session_save(Session& s);
// Ends a read lock once the audio is read (render, play).
void session_unlock(Session& s);
bool session_exists(const std::string& dir);
int64_t tape_capacity(int rate);   // frames per track at that rate
// Reads a track's samples in chunks, straight from its file.
void track_stream(const Session& s, const TrackAudio& a, const std::string& what,
                  const std::function<void(const int16_t*, int64_t)>& fn);
// Reads a track's samples into dst (room for a.frames).
void track_read_into(const Session& s, const TrackAudio& a, const std::string& what, int16_t* dst);

// ---- engine (engine.cpp) ----------------------------------------------
constexpr int kBlock = 256;
// The engine is created once per process (engines are never destroyed).
Eng* engine_for(const Session& s, int block = kBlock);
// Loads the session's tracks and parameter blocks into an engine. Track
// files are read once, straight into the engine's tape memory.
void engine_load(Eng* g, const Session& s);
// Track t as the engine holds it (its first hi frames) becomes the
// session's fresh track t, borrowed from the tape until the next save.
void track_from_engine(Eng* g, Session& s, int t);
void tape_status(Eng* g, double* st);   // 56 values

// ---- audio files (audio.cpp) ------------------------------------------
struct Audio {
    int rate = 0;        // the rate of data (after any conversion)
    int file_rate = 0;   // the file's own rate
    int channels = 0;
    std::vector<float> data;   // interleaved
    int64_t frames() const { return channels ? (int64_t)data.size() / channels : 0; }
};
// Reads an audio file that may come from anyone (WAV, FLAC, MP3, Ogg, ...;
// mono or stereo): only a regular file is opened, memory is never sized
// from what its header claims, and compressed formats are read to the end
// of their stream (their headers only estimate the length). The audio is
// converted to `rate` with libsoxr and handed to fn in chunks (interleaved,
// info->channels per frame). At most max_frames frames are delivered;
// returns true when the file holds more than that. Fails with a clear
// message on unreadable or damaged files.
struct AudioInfo {
    int file_rate = 0, channels = 0;
};
bool audio_stream(const std::string& path, int rate, int64_t max_frames, AudioInfo* info,
                  const std::function<void(const float* inter, int64_t frames)>& fn);
// The whole file at `rate`, at most max_frames frames (*longer: it holds more).
Audio audio_read(const std::string& path, int rate, int64_t max_frames, bool* longer);
enum class SampleFormat { Pcm16, Pcm24, Float };
SampleFormat parse_format(const std::string& s);
// Writes through OUT.part, renamed to OUT only when complete, so a failed
// or interrupted write leaves no half file under the asked name. The type
// follows the extension: .wav, .flac, and where the installed libsndfile
// encodes them .mp3, .ogg (Vorbis) and .opus; a rate the lossy format does
// not take is converted to 48000 Hz on the way (rate then differs from the
// one asked, and note says so).
struct AudioOut {
    void* f = nullptr;    // SNDFILE
    void* rs = nullptr;   // soxr_t, while the rate is converted
    void* io = nullptr;   // the file's write buffer (audio.cpp)
    std::string path, part, type, note;
    int channels = 0, rate = 0;
    bool lossy = false;
    bool pack24 = false;      // 24-bit WAV: samples packed here, written raw
    std::vector<float> buf;   // converted frames on their way to the file
    std::vector<uint8_t> bytes;   // packed samples on their way to the file
};
AudioOut audio_open_write(const std::string& path, int channels, int rate, SampleFormat fmt);
void audio_out_write(AudioOut& o, const float* inter, int64_t frames);
// Frames already packed as pack_pcm24 packs them, for an OUT with pack24.
void audio_out_write_pcm24(AudioOut& o, const uint8_t* bytes, int64_t frames);
void audio_out_finish(AudioOut& o);
void audio_out_abandon(AudioOut& o);
void audio_write(const std::string& path, const float* inter, int64_t frames, int channels,
                 int rate, SampleFormat fmt);
// n samples as 24-bit little-endian PCM, 3 bytes each, exactly as libsndfile
// converts floats with clipping on: scaled by 2^31, rounded to nearest,
// clipped, the low byte dropped.
void pack_pcm24(const float* x, size_t n, uint8_t* out);
// Track files: 16-bit mono WAV, bit for bit. Writes to an open descriptor;
// returns an error text or "" on success.
std::string track_write_fd(int fd, const int16_t* d, int64_t n, int rate);

// ---- loudness (loudness.cpp) ------------------------------------------
struct Loudness {
    double lufs;      // integrated, -inf when silent
    double peak_db;   // sample peak, dBFS
    double peak;      // linear
};
struct Meter {
    void* st = nullptr;   // ebur128_state
    double peak = 0;
    int channels = 0;
};
Meter meter_open(int channels, int rate);
// With pcm24, the frames are also packed there as pack_pcm24 packs them
// (3 bytes a sample; 2 bytes of room past the end are needed), at next to
// no cost on top of the metering.
void meter_add(Meter& m, const float* inter, int64_t frames, uint8_t* pcm24 = nullptr);
Loudness meter_close(Meter& m);
Loudness loudness(const float* inter, int64_t frames, int channels, int rate);
std::string fmt_lufs(double v);
std::string fmt_db(double v);

// ---- commands -----------------------------------------------------------
int cmd_new(const std::vector<std::string>& a);
int cmd_info(const std::vector<std::string>& a);
int cmd_set(const std::vector<std::string>& a);
int cmd_load(const std::vector<std::string>& a);
int cmd_demo(const std::vector<std::string>& a);
int cmd_render(const std::vector<std::string>& a);
int cmd_record(const std::vector<std::string>& a);
int cmd_undo(const std::vector<std::string>& a);
int cmd_play(const std::vector<std::string>& a);
int cmd_devices(const std::vector<std::string>& a);
int cmd_calibrate(const std::vector<std::string>& a);

// Demo session built in memory (demo.cpp).
Session demo_session(int rate);

// Render (render.cpp).
#include <functional>
using MixSink = std::function<void(const float* inter, int64_t frames)>;
struct RenderOptions {
    int64_t from = 0, to = -1;   // frames; -1: end of the longest track
    double max_tail_s = 30.0;
    bool progress = false;
};
// Streams the stereo mix to sink block by block; returns the frame count.
int64_t render_session(Eng* g, const Session& s, const RenderOptions& o, const MixSink& sink);

// Plot (plot.cpp). The mix as the plot draws it: the peak of each channel
// per column of frames. Columns double in width as the mix grows, so the
// summary stays small however long the mix is, and a pixel of the plot
// always covers at least two of them.
struct MixPeaks {
    static const int kColumns = 4096;
    int64_t width = 1;          // frames per column, a power of two
    int64_t frames = 0;
    std::vector<float> l, r;    // per column
    void add(const float* inter, int64_t n);
};
void plot_png(const std::string& path, Eng* g, const Session& s, const MixPeaks& mix, int64_t from);

// Small helpers (util.cpp).
double parse_seconds(const std::string& v, const std::string& opt);
int parse_int(const std::string& v, const std::string& opt, int lo, int hi);
bool is_terminal_stderr();
void progress_bar(const char* what, double frac);
void progress_done();
std::string seconds_str(int64_t frames, int rate);
