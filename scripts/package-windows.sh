#!/usr/bin/env bash
# Builds the Windows program for 64-bit and 32-bit Windows with mingw-w64 (release, warnings as
# errors, statically linked) and packs each into a zip beside a short text on how to run it:
#   dist/tidewhisper-VERSION-windows-x64.zip and dist/tidewhisper-VERSION-windows-x86.zip
# each holding tidewhisper.exe and README.txt.
#   scripts/package-windows.sh            both
#   TW_JOBS=2 scripts/package-windows.sh  with fewer parallel jobs (default: all cores)
# Build folders: build-win64-release and build-win32-release at the top of the tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TW_JOBS:-$(nproc)}
version=$(sed -nE 's/^project\(tidewhisper VERSION ([0-9.]+).*/\1/p' "$top/CMakeLists.txt")

"$top/scripts/install-deps.sh" --windows
mkdir -p "$top/dist"

package() {  # package ARCH TOOLCHAIN TRIPLET
  local arch=$1 toolchain=$2 triplet=$3
  local build=$top/build-win${arch/x64/64}-release
  [[ $arch == x86 ]] && build=$top/build-win32-release
  cmake -S "$top" -B "$build" -G Ninja -DTW_WERROR=ON -DTW_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$toolchain" >/dev/null
  cmake --build "$build" -j "$jobs" --target tidewhisper
  local stage
  stage=$(mktemp -d)
  "$triplet-strip" -o "$stage/tidewhisper.exe" "$build/src/app/tidewhisper.exe"
  sed "s/@VERSION@/$version/" "$top/res/windows/README.txt" | sed 's/$/\r/' >"$stage/README.txt"
  local zip=$top/dist/tidewhisper-$version-windows-$arch.zip
  rm -f "$zip"
  (cd "$stage" && zip -q -X "$zip" tidewhisper.exe README.txt)
  rm -rf "$stage"
  echo "$zip"
}

package x64 mingw-w64-x86_64.cmake x86_64-w64-mingw32
package x86 mingw-w64-i686.cmake i686-w64-mingw32
