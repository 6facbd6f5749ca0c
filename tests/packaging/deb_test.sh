#!/usr/bin/env bash
# Builds the .deb from the build folder, unpacks it and checks what an installed package starts:
# every program that the desktop entry and the user unit name is in the package, the files sit
# under /usr where the desktop and systemd look, the desktop entry and the AppStream metadata
# validate cleanly, the package has its copyright, changelog and manual pages, and lintian finds
# no error in it (its warnings are printed).
#   deb_test.sh BUILD_DIR [desktop]
# With "desktop" (a build with the windowed front end) the PNG icons must be there too.
set -uo pipefail
build=${1:?usage: deb_test.sh BUILD_DIR [desktop]}
desktop_build=${2:-}
for program in cpack dpkg-deb desktop-file-validate appstreamcli lintian; do
  if ! command -v "$program" >/dev/null; then
    echo "deb_test: $program is not installed" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/tw-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -1)
[[ -n "$deb" ]] || { echo "deb_test: no package made" >&2; exit 1; }
echo "package: $(basename "$deb")"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -f "$deb" Depends | grep -q . || fail "the package declares no dependencies"
echo "depends: $(dpkg-deb -f "$deb" Depends)"

app=org.tidewhisper.Tidewhisper
desktop="$work/root/usr/share/applications/$app.desktop"
unit="$work/root/usr/lib/systemd/user/tidewhisper.service"
metainfo="$work/root/usr/share/metainfo/$app.metainfo.xml"
for file in "$desktop" "$unit" "$metainfo" \
  "$work/root/usr/bin/tidewhisper" \
  "$work/root/usr/share/icons/hicolor/scalable/apps/$app.svg" \
  "$work/root/usr/lib/udev/rules.d/70-tidewhisper-uinput.rules" \
  "$work/root/usr/share/doc/tidewhisper/copyright" \
  "$work/root/usr/share/doc/tidewhisper/changelog.gz"; do
  [[ -e "$file" ]] || fail "missing ${file#"$work/root"}"
done
# A sanitizer's build makes no manual pages (its programs' exit reports would spoil them).
manual_pages=1
grep -q '^TW_SANITIZE:STRING=.' "$build/CMakeCache.txt" 2>/dev/null && manual_pages=0
for page in tidewhisper tidewhisper-client; do
  [[ $manual_pages -eq 1 ]] || break
  [[ -s "$work/root/usr/share/man/man1/$page.1.gz" ]] || fail "missing the manual page of $page"
done
for size in 16 22 24 32 48 64 128 256; do
  [[ "$desktop_build" == desktop ]] || break
  png="$work/root/usr/share/icons/hicolor/${size}x${size}/apps/$app.png"
  [[ -s "$png" ]] || fail "missing the ${size} px icon"
done
if find "$work/root" -path '*/usr/local*' | grep -q .; then fail "files under /usr/local"; fi

# The programs the entry and the unit start, as the installed system sees them.
programs=()
[[ -f "$desktop" ]] && programs+=("$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")")
[[ -f "$unit" ]] && programs+=("$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")")
[[ ${#programs[@]} -eq 2 ]] || fail "no Exec= or ExecStart= found"
for program in "${programs[@]}"; do
  [[ "$program" == /* ]] || fail "$program is not a full path"
  [[ -x "$work/root$program" ]] || fail "$program is not in the package"
done
echo "started programs: ${programs[*]}"

[[ -f "$desktop" ]] && { desktop-file-validate "$desktop" || fail "desktop-file-validate"; }
[[ -f "$metainfo" ]] && { appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"; }

# The manual page is the program's own --help.
if [[ $manual_pages -eq 1 ]]; then
  zcat "$work/root/usr/share/man/man1/tidewhisper.1.gz" 2>/dev/null | grep -q -E 'web(\\)?-pair' ||
    fail "the manual page does not describe the options"
fi

# Debian's own checks of the package: errors fail the test, the rest is shown.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
status=$?
grep -v "running with root privileges" "$work/lintian.log" >&2
# 0: nothing to say, 1: tags were found (the errors are looked for below); anything else: it
# could not check the package.
[[ $status -le 1 ]] || fail "lintian could not check the package (status $status)"
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
