#!/usr/bin/env bash
# Installs the Debian packages that Tidewhisper needs: to build and run it, and with --test also
# what its tests start (audio server, network tools, D-Bus, Avahi, an X server). Does nothing
# when every package is already there. Run as root, or as a user who may use sudo.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libbenchmark-dev
  libpulse-dev
  libavahi-compat-libdnssd-dev
  libsystemd-dev libglib2.0-dev
  qt6-base-dev qt6-svg-dev qt6-websockets-dev libqrencode-dev
  libevdev-dev libxtst-dev libx11-dev
)
run_packages=(
  iproute2
  qt6-qpa-plugins fonts-dejavu-core
)
test_packages=(
  iproute2 dbus clang-format clang-tidy
  pulseaudio pulseaudio-utils
  pipewire pipewire-pulse wireplumber pipewire-bin
  avahi-daemon avahi-utils
  python3-dbusmock libglib2.0-bin
  clang libclang-rt-14-dev
  xvfb xclip trayer x11-utils x11-xkb-utils
  nodejs chromium chromium-driver python3-selenium
  dpkg-dev desktop-file-utils appstream file
  linux-perf  # the audio benchmark counts system calls with it
)

wanted=("${build_packages[@]}" "${run_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# shellcheck disable=SC2207
missing=($(printf '%s\n' "${missing[@]}" | sort -u))
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
