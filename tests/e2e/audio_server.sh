#!/usr/bin/env bash
# Runs a command against a private audio server with no sound hardware behind it:
#   audio_server.sh pulseaudio COMMAND...   a PulseAudio daemon
#   audio_server.sh pipewire COMMAND...     PipeWire, WirePlumber and pipewire-pulse on a private
#                                           session bus
# Either way the server has two null sinks, "tw" (48000 Hz float32, the default) and "tw44"
# (44100 Hz s16), and a null source "twmic" without ports; an idle sink suspends after a second,
# as a desktop's do. Every daemon is this script's child and is stopped by its PID when the
# command ends. Exports to the command PULSE_SERVER (set explicitly, so that no client autospawns
# a daemon elsewhere), TW_AUDIO_SERVER (the kind), TW_AUDIO_SINK, TW_AUDIO_SINK44,
# TW_AUDIO_SOURCE, TW_AUDIO_STATE (the daemons' folder), TW_AUDIO_DAEMON_PIDS (the processes that
# do the audio work, for CPU figures) and TW_AUDIO_CONTROL, this script's PID: SIGUSR1 kills the
# audio daemons (a crash, as their clients meet it) and appends "stopped" to
# $TW_AUDIO_STATE/events; SIGUSR2 starts them again as at first and appends "started <PIDs>".
# Exits 77 (skipped) when the kind's programs are not installed.
set -uo pipefail

kind=${1:?usage: audio_server.sh pulseaudio|pipewire COMMAND...}
shift

need() {
  for program in "$@"; do
    if ! command -v "$program" >/dev/null; then
      echo "audio_server: $program is not installed; skipped" >&2
      exit 77
    fi
  done
}

state=$(mktemp -d /tmp/tw-audio-XXXXXX)
chmod 700 "$state"
pids=()

cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$state"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$state" HOME="$state"
export PULSE_RUNTIME_PATH="$state/pulse" PULSE_STATE_PATH="$state/pulse" PULSE_CONFIG_PATH="$state/pulse"
export PULSE_SERVER="unix:$state/pulse/native"
mkdir -p "$state/pulse"

wait_ready() {
  for _ in $(seq 1 200); do
    if pactl info >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "audio_server: $kind did not come up" >&2
  cat "$state"/*.log >&2 2>/dev/null
  exit 1
}

start_pulseaudio() {
  pulseaudio -n -F "$state/tw.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target="file:$state/pulse.log" &
  pids+=($!)
  daemons="$!"
  wait_ready
}

start_pipewire() {
  local first=${#pids[@]}
  # A killed daemon leaves its sockets behind; the session manager and the pulse server must
  # not try them before the new daemon listens.
  rm -f "$state/pipewire-0" "$state/pipewire-0-manager"
  pipewire >>"$state/pipewire.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do [[ -S "$state/pipewire-0" ]] && break; sleep 0.02; done
  wireplumber >>"$state/wireplumber.log" 2>&1 &
  pids+=($!)
  pipewire-pulse >>"$state/pipewire-pulse.log" 2>&1 &
  pids+=($!)
  daemons="${pids[*]:first}"
  wait_ready
  # A test may ask for the moment a desktop's server spends without sinks while it sets itself
  # up (seconds in $TW_AUDIO_STATE/sinkless, read once).
  if [[ -f "$state/sinkless" ]]; then
    sleep "$(cat "$state/sinkless")"
    rm -f "$state/sinkless"
  fi
  local idle=sink_properties=session.suspend-timeout-seconds=1
  pactl load-module module-null-sink sink_name=tw format=float32le rate=48000 channels=2 \
    "$idle" >/dev/null
  pactl load-module module-null-sink sink_name=tw44 format=s16le rate=44100 channels=2 \
    "$idle" >/dev/null
  pactl load-module module-null-sink media.class=Audio/Source/Virtual sink_name=twmic \
    channels=2 >/dev/null
  # The new nodes appear a moment after the modules load, and the session manager must be up
  # before one can be made the default.
  local ready=0
  for _ in $(seq 1 300); do
    if pactl list short sinks | grep -q "	tw	" && pactl list short sources | grep -q "	twmic	" &&
      pactl set-default-sink tw 2>/dev/null && [[ $(pactl get-default-sink) == tw ]]; then
      ready=1
      break
    fi
    sleep 0.05
  done
  if [[ $ready != 1 ]]; then
    echo "audio_server: the null sink never became the default" >&2
    pactl list short sinks >&2
    tail -n 20 "$state"/*.log >&2
    exit 1
  fi
}

# Kills the audio daemons (not the session bus) and forgets them.
kill_daemons() {
  local pid kept=()
  for pid in $daemons; do kill -9 "$pid" 2>/dev/null; done
  for pid in $daemons; do wait "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do [[ " $daemons " == *" $pid "* ]] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

case "$kind" in
  pulseaudio)
    need pulseaudio pactl
    cat >"$state/tw.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$state/pulse/native
load-module module-null-sink sink_name=tw rate=48000 format=float32le channels=2 norewinds=1
load-module module-null-sink sink_name=tw44 rate=44100 format=s16le channels=2 norewinds=1
load-module module-null-source source_name=twmic
set-default-sink tw
load-module module-suspend-on-idle timeout=1
PA
    start_pulseaudio
    ;;
  pipewire)
    need dbus-daemon pipewire wireplumber pipewire-pulse pactl
    dbus-daemon --session --address="unix:path=$state/bus" --nofork --nopidfile &
    pids+=($!)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$state/bus"
    for _ in $(seq 1 100); do [[ -S "$state/bus" ]] && break; sleep 0.02; done
    start_pipewire
    ;;
  *)
    echo "audio_server: unknown kind $kind" >&2
    exit 2
    ;;
esac

export TW_AUDIO_SERVER="$kind" TW_AUDIO_SINK=tw TW_AUDIO_SINK44=tw44 TW_AUDIO_SOURCE=twmic
export TW_AUDIO_STATE="$state" TW_AUDIO_DAEMON_PIDS="$daemons" TW_AUDIO_CONTROL=$$
: >"$state/events"

# The command runs in the background, so that the signals are handled while it runs.
"$@" &
command_pid=$!
trap 'kill_daemons; echo stopped >>"$state/events"' USR1
trap 'start_$kind; echo "started $daemons" >>"$state/events"' USR2
while :; do
  wait "$command_pid"
  status=$?
  kill -0 "$command_pid" 2>/dev/null || break
done
exit $status
