#!/usr/bin/env bash
# Installs the Debian packages that Tidewhisper needs: to build and run it, and with --test also
# what its tests start (audio server, network tools, D-Bus, Avahi, an X server); with --windows
# what the Windows build needs (the mingw-w64 compilers, GoogleTest's sources, the icon's
# converters, wine, and an X server with a window manager and a tray for its windows' tests and
# screenshots). Does nothing when every package is already there. Run as root, or as a user who may use
# sudo.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libbenchmark-dev
  libpulse-dev
  libavahi-compat-libdnssd-dev
  libsystemd-dev libglib2.0-dev
  qt6-base-dev qt6-svg-dev qt6-websockets-dev libqrencode-dev libgmp-dev
  libevdev-dev libxtst-dev libx11-dev
  help2man
)
run_packages=(
  iproute2
  qt6-qpa-plugins fonts-dejavu-core
  ieee-data  # the MAC makers that name a new device in its prompt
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
  dpkg-dev desktop-file-utils appstream file lintian
  zbar-tools
  linux-perf  # the audio benchmark counts system calls with it
)

windows_packages=(
  cmake ninja-build googletest
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  librsvg2-bin icoutils
  wine wine64
  iproute2 python3 clang-tidy
  pulseaudio pulseaudio-utils  # the end-to-end test's audio server and player
  xvfb openbox trayer xdotool scrot zip
)

case "${1:-}" in
  --windows) wanted=("${windows_packages[@]}") ;;
  --test)
    wanted=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}")
    # Debian's nodejs comes without npm; some other builds of it bring their own.
    command -v npm >/dev/null || wanted+=(npm)
    ;;
  *) wanted=("${build_packages[@]}" "${run_packages[@]}") ;;
esac

# The page's browser tests load a pinned accessibility checker from the npm registry into the
# page; it lives beside those tests, in node_modules/ (not kept in git).
page_checks() {
  local dir="$top/tests/e2e/web"
  [[ "${1:-}" == "--test" ]] || return 0
  if [[ "$(node -p "require('$dir/node_modules/axe-core/package.json').version" 2>/dev/null)" != \
        "$(node -p "require('$dir/package.json').dependencies['axe-core']")" ]]; then
    echo "Installing the page's test packages (npm ci in tests/e2e/web)"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
top=$(cd "$(dirname "$0")/.." && pwd)

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# shellcheck disable=SC2207
missing=($(printf '%s\n' "${missing[@]}" | sort -u))
if [[ ${#missing[@]} -eq 0 ]]; then
  page_checks "${1:-}"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
page_checks "${1:-}"
