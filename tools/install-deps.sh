#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libasound2 libasound2-dev libmpfr-dev libsndfile1-dev libsoxr-dev libebur128-dev libcairo2-dev
      libncurses-dev nlohmann-json3-dev clang libclang-rt-14-dev tmux time sox libsox-fmt-mp3
      # Sound servers the tests start privately, and libasound's plugins
      # that reach them; aplay feeds JACK.
      pulseaudio pulseaudio-utils libasound2-plugins jackd2 alsa-utils
      # PipeWire (pipewire-bin has pw-cli, which the tests ask whether it is
      # up) and its session manager, which needs a session bus.
      pipewire pipewire-bin wireplumber dbus-daemon)
if [ "${VEXDSP_WINDOWS:-0}" = 1 ]; then
  pkgs+=(g++-mingw-w64-x86-64-posix wine)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# libasound's PipeWire plugin, which the tests load by path. Its package,
# pipewire-alsa, conflicts with pulseaudio on Debian 12 (and would make
# PipeWire every program's default device), so only the plugin is taken out
# of it, in the version of the installed PipeWire, into a folder of the
# tests' own (tests/servers/CMakeLists.txt looks there).
pw_dir=/usr/local/lib/vexdsp-test
pw_ver() { dpkg-query -W -f='${Version}' libpipewire-0.3-0; }
if [ "$(cat "$pw_dir/pipewire-alsa.version" 2>/dev/null)" != "$(pw_ver)" ] ||
   [ ! -f "$pw_dir/libasound_module_pcm_pipewire.so" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # apt downloads as its own user where that user can write.
  if [ "$(id -u)" = 0 ]; then chown _apt "$tmp" 2>/dev/null || true; fi
  fetch() { (cd "$tmp" && apt-get download -qq "pipewire-alsa=$(pw_ver)"); }
  if ! fetch; then
    # Stale package lists, or an installed PipeWire older than the
    # archive's: bring both up to date.
    [ $updated = 1 ] || $sudo apt-get update -qq
    fetch || { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
                 pipewire pipewire-bin libpipewire-0.3-0 && fetch; }
  fi
  dpkg-deb -x "$tmp"/pipewire-alsa_*.deb "$tmp/x"
  $sudo install -D -m 644 "$tmp"/x/usr/lib/*/alsa-lib/libasound_module_pcm_pipewire.so \
    "$pw_dir/libasound_module_pcm_pipewire.so"
  pw_ver | $sudo tee "$pw_dir/pipewire-alsa.version" > /dev/null
fi
