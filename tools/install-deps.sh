#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      libasound2 libasound2-dev libmpfr-dev libsndfile1-dev libsoxr-dev libebur128-dev libcairo2-dev
      libncurses-dev nlohmann-json3-dev clang libclang-rt-14-dev tmux time sox libsox-fmt-mp3
      # Sound servers the tests start privately, and libasound's plugins
      # that reach them; aplay feeds JACK.
      pulseaudio pulseaudio-utils libasound2-plugins jackd2 alsa-utils)
if [ "${VEXDSP_WINDOWS:-0}" = 1 ]; then
  pkgs+=(g++-mingw-w64-x86-64-posix wine)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
