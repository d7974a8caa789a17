// libasound's enumerations for the PCM calls the backend makes, with ALSA's
// names and values for the members it uses; alsa.h includes this only when
// ALSA's own header has not defined them. FORMAT_UNKNOWN (-1) is kept so
// that the format's underlying type is signed, as in ALSA's full list.
#pragma once

typedef enum _snd_pcm_stream {
    SND_PCM_STREAM_PLAYBACK = 0,
    SND_PCM_STREAM_CAPTURE = 1
} snd_pcm_stream_t;

typedef enum _snd_pcm_access { SND_PCM_ACCESS_RW_INTERLEAVED = 3 } snd_pcm_access_t;

typedef enum _snd_pcm_format {
    SND_PCM_FORMAT_UNKNOWN = -1,
    SND_PCM_FORMAT_S16_LE = 2,
    SND_PCM_FORMAT_S24_LE = 6,
    SND_PCM_FORMAT_S32_LE = 10,
    SND_PCM_FORMAT_S24_3LE = 32
} snd_pcm_format_t;
