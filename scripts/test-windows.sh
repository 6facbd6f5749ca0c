#!/usr/bin/env bash
# The Windows stage: cross-builds the tree for 64-bit and 32-bit Windows with mingw-w64 (warnings
# as errors), then runs the portable unit tests of the 64-bit build under headless wine64 through
# ctest, and tidewhisper.exe --headless under wine in a network namespace against a Linux client
# (tests/windows/headless_e2e.sh, with a wine prefix of its own), and the windowed program on an
# Xvfb of its own (tests/windows/windowed_e2e.sh). Wine runs in a prefix of this run's own, made afresh and ended when the stage ends; its
# crash dialog is off, so a crash fails a test instead of waiting for a click. The 32-bit program
# is compiled only: this machine's wine has no 32-bit side. clang-tidy checks the sources as the
# Windows build compiles them.
#
#   scripts/test-windows.sh            both targets and the tests
#   TW_JOBS=2 scripts/test-windows.sh  with fewer parallel jobs (default: all cores)
# Build folders: build-win64 and build-win32 at the top of the tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TW_JOBS:-$(nproc)}

"$top/scripts/install-deps.sh" --windows

wine_root=$(mktemp -d)
export WINEPREFIX=$wine_root/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  # This run's own prefix only: its wineserver, then its files.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$wine_root"
}
trap cleanup EXIT

build() {
  local dir=$1 toolchain=$2
  cmake -S "$top" -B "$dir" -G Ninja -DTW_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$toolchain" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== Windows: a wine prefix of this run's own"
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
# Wine's null graphics driver: the hidden windows of the tests have a desktop without a display.
# The prefix's desktop was made with the default driver, so its wineserver starts again.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
wineserver -k
wineserver -w
# One wineserver for the whole run, kept until the cleanup ends it: left to itself it exits a few
# seconds after its last process, and a test started at that moment found no server and failed
# at once, with no output (while the end-to-end tests, on prefixes of their own, held every
# ctest slot). The prefix's own processes (services, the desktop) are started here with no
# output of ours, since they now stay too: started by a test, they would hold its output open.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1

echo "== Windows: the 64-bit build"
build "$top/build-win64" mingw-w64-x86_64.cmake

echo "== Windows: the 32-bit build"
build "$top/build-win32" mingw-w64-i686.cmake

echo "== Windows: clang-tidy on the sources as the 64-bit build compiles them"
# clang with mingw's C++ library: the checks of .clang-tidy, the Win32 backends included.
cxx_include=$(x86_64-w64-mingw32-g++-posix -print-file-name=include/c++)
run-clang-tidy -p "$top/build-win64" -quiet -j "$jobs" -extra-arg=--target=x86_64-w64-mingw32 \
  -extra-arg=-Wno-unknown-warning-option -extra-arg=-isystem"$cxx_include" \
  -extra-arg=-isystem"$cxx_include/x86_64-w64-mingw32" "$top/(src|tools)/" \
  >"$top/build-win64/clang-tidy.log" 2>&1 ||
  { grep -E "(warning|error):" "$top/build-win64/clang-tidy.log"; exit 1; }

echo "== Windows: the unit tests and the program's end-to-end test under wine64"
(cd "$top/build-win64" && ctest --output-on-failure --timeout 120 -j "$jobs")
