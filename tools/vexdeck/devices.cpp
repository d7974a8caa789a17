// `vexdeck devices`: the playback and capture devices libasound knows, by
// name and description, so a musician can find the name to give `play`.
// libasound is loaded at run time, as the engine does, so the deck starts
// (and everything but live mode works) on a machine without it.
#include "deck.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// libasound's name-hint calls, declared as its header does.
using HintFn = int (*)(int card, const char* iface, void*** hints);
using GetHintFn = char* (*)(const void* hint, const char* id);
using FreeHintFn = int (*)(void** hints);

}  // namespace

#if __has_include(<alsa/asoundlib.h>)
// Where the ALSA headers are installed the compiler checks the declarations
// above against the real prototypes.
#include <alsa/asoundlib.h>
static_assert(std::is_same<HintFn, decltype(&::snd_device_name_hint)>::value, "snd_device_name_hint");
static_assert(std::is_same<GetHintFn, decltype(&::snd_device_name_get_hint)>::value,
              "snd_device_name_get_hint");
static_assert(std::is_same<FreeHintFn, decltype(&::snd_device_name_free_hint)>::value,
              "snd_device_name_free_hint");
#endif

namespace {

struct Device {
    std::string name, desc;
    bool out = false, in = false;
};

// A description may run over several lines ("card, device\nwhat it is").
std::string one_line(const char* s) {
    std::string d = s ? s : "";
    std::string r;
    for (char c : d) {
        if (c == '\n') r += r.empty() ? "" : ", ";
        else if ((unsigned char)c >= 0x20) r += c;
    }
    return r;
}

std::vector<Device> list_devices() {
    void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib) fail("devices: libasound.so.2 is missing or unusable, so no device can be listed");
    auto hint = (HintFn)dlsym(lib, "snd_device_name_hint");
    auto get = (GetHintFn)dlsym(lib, "snd_device_name_get_hint");
    auto free_hint = (FreeHintFn)dlsym(lib, "snd_device_name_free_hint");
    if (!hint || !get || !free_hint)
        fail("devices: libasound.so.2 lacks the device list calls");
    void** hints = nullptr;
    if (hint(-1, "pcm", &hints) < 0 || !hints) fail("devices: libasound could not list its devices");
    std::vector<Device> v;
    for (void** h = hints; *h; ++h) {
        char* name = get(*h, "NAME");
        char* desc = get(*h, "DESC");
        char* io = get(*h, "IOID");   // "Input", "Output", or none: both
        Device d;
        d.name = name ? name : "";
        d.desc = one_line(desc);
        std::string dir = io ? io : "";
        d.out = dir.empty() || dir == "Output";
        d.in = dir.empty() || dir == "Input";
        free(name);
        free(desc);
        free(io);
        if (!d.name.empty()) v.push_back(d);
    }
    free_hint(hints);
    // The library stays loaded: libasound keeps its configuration cached.
    return v;
}

void print_side(const std::vector<Device>& v, bool out) {
    size_t w = 0;
    int count = 0;
    for (const auto& d : v)
        if (out ? d.out : d.in) {
            w = std::max(w, d.name.size());
            ++count;
        }
    printf("%s devices (give one to play %s):\n", out ? "playback" : "capture",
           out ? "--device" : "--capture");
    if (!count) printf("  none known to ALSA\n");
    for (const auto& d : v)
        if (out ? d.out : d.in)
            printf("  %-*s  %s\n", (int)w, d.name.c_str(), d.desc.empty() ? "-" : d.desc.c_str());
}

}  // namespace

int cmd_devices(const std::vector<std::string>& a) {
    for (const auto& x : a) {
        if (x == "-h" || x == "--help") {
            puts("usage: vexdeck devices\n"
                 "\n"
                 "Lists the playback and capture devices that ALSA (libasound) knows, each\n"
                 "with its description: the names `vexdeck play` takes with --device and\n"
                 "--capture. A name with commas (hw:CARD=PCH,DEV=0) is one name: give it\n"
                 "to one option. Devices only a sound server or a plugin provides are\n"
                 "listed when ALSA's configuration describes them.");
            return 0;
        }
        usage_fail("devices: unexpected argument " + x);
    }
    std::vector<Device> v = list_devices();
    print_side(v, true);
    print_side(v, false);
    return 0;
}
