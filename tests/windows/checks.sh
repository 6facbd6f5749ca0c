# The Windows end-to-end scripts' shared parts; sourced, not run.

# Each check prints one line and is counted; the script's status says whether any failed. The
# status is taken before a message that runs commands of its own: `ok=$?` first.
passed=0
failures=0
check() {  # check WHAT STATUS
  if [[ $2 -eq 0 ]]; then
    echo "ok: $1"
    passed=$((passed + 1))
  else
    echo "FAILED: $1"
    failures=$((failures + 1))
  fi
}

# Makes this run's wine prefix ($WINEPREFIX), with wine's crash dialog off, so that a crash fails
# the run instead of waiting for a click. With --null-graphics the prefix uses wine's null
# graphics driver, which gives hidden windows a desktop without an X display.
make_wine_prefix() {
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
  if [[ ${1:-} == --null-graphics ]]; then
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
    # The prefix's desktop was made with the default driver: it is made again with the null one.
    wineserver -k
    wineserver -w
  fi
}
