#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when
# they are all present.
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config
  libdynarmic-dev retroarch-dev
  googletest libgtest-dev
  binutils-arm-none-eabi gcc-arm-none-eabi libnewlib-arm-none-eabi
  libunicorn-dev
  retroarch dbus python3
  ccache clang
  libjpeg-turbo-progs libturbojpeg0-dev libjpeg62-turbo-dev
  cuetools bchunk xorriso genisoimage sox ffmpeg
  qemu-user # qemu-arm: the reference the program-suite benchmark (make bench) times against
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
