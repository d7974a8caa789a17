// The backend's function table against libasound's own prototypes: this file
// does not compile when an entry's type, a type declared in alsa.h or a
// value the backend passes differs from ALSA's headers. The library itself
// never includes them (it loads libasound at run time).
#include <alsa/asoundlib.h>

#include <type_traits>

#include "backend_linux/alsa.h"
#include "backend_linux/capdec.h"

// alsa.h skipped its own enumerations because ALSA's came first; read them
// here, out of the way, to compare them member by member.
namespace own {
#include "backend_linux/alsa_enums.h"
}

#define SAME_FN(entry, fn)                                                           \
    static_assert(std::is_same<decltype(AlsaTable::entry), decltype(&fn)>::value, \
                  "AlsaTable::" #entry " is not typed as libasound's " #fn)
SAME_FN(open, snd_pcm_open);
SAME_FN(setp, snd_pcm_set_params);
SAME_FN(getp, snd_pcm_get_params);
SAME_FN(writei, snd_pcm_writei);
SAME_FN(readi, snd_pcm_readi);
SAME_FN(recover, snd_pcm_recover);
SAME_FN(drop, snd_pcm_drop);
SAME_FN(close, snd_pcm_close);
SAME_FN(start, snd_pcm_start);
SAME_FN(delay, snd_pcm_delay);
SAME_FN(strerror, snd_strerror);
#undef SAME_FN

#define SAME_ENUM(T)                                                                      \
    static_assert(std::is_same<std::underlying_type<own::T>::type,                        \
                               std::underlying_type<T>::type>::value,                     \
                  #T " has another underlying type than libasound's")
SAME_ENUM(snd_pcm_stream_t);
SAME_ENUM(snd_pcm_access_t);
SAME_ENUM(snd_pcm_format_t);
#undef SAME_ENUM

#define SAME_VALUE(name) \
    static_assert((int)own::name == (int)name, #name " differs from libasound's")
SAME_VALUE(SND_PCM_STREAM_PLAYBACK);
SAME_VALUE(SND_PCM_STREAM_CAPTURE);
SAME_VALUE(SND_PCM_ACCESS_RW_INTERLEAVED);
SAME_VALUE(SND_PCM_FORMAT_UNKNOWN);
SAME_VALUE(SND_PCM_FORMAT_S16_LE);
SAME_VALUE(SND_PCM_FORMAT_S24_LE);
SAME_VALUE(SND_PCM_FORMAT_S32_LE);
SAME_VALUE(SND_PCM_FORMAT_S24_3LE);
#undef SAME_VALUE

// The capture decoder's codes are passed to snd_pcm_set_params as formats.
static_assert((int)CF_S16 == (int)SND_PCM_FORMAT_S16_LE &&
                  (int)CF_S24 == (int)SND_PCM_FORMAT_S24_LE &&
                  (int)CF_S32 == (int)SND_PCM_FORMAT_S32_LE &&
                  (int)CF_S24_3 == (int)SND_PCM_FORMAT_S24_3LE,
              "capture format codes differ from libasound's");
static_assert(A_EBUSY == -EBUSY, "A_EBUSY is not -EBUSY");
