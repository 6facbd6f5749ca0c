#!/usr/bin/env bash
# The Windows program under wine, inside the network namespace that netns_run.sh made, against a
# client in the peer namespace: the trusted list written by --trust, SSDP announcements on the
# veth, the banner and a stream switch answered over Winsock, silent frames from the watchdog's
# timer, a second copy refused by the named mutex, and taskkill (without /f) ending the program
# through its close path. With the EDIT probe (edit_probe.cpp) as the second argument, also a text
# record and keys from the client, pasted and typed into the probe's window by SendInput. Run as
#   netns_run.sh headless_e2e.sh PATH/tidewhisper.exe [PATH/edit_probe.exe]
# Wine gets a prefix of this run's own, ended with the run, with its null graphics driver: the
# program's hidden window exists without a display. The first copy has no audio server to talk
# to, so it serves without sound; the audio block at the end gives a copy of its own one.
set -uo pipefail
exe=${1:?usage: headless_e2e.sh PATH/tidewhisper.exe [PATH/edit_probe.exe]}
probe=${2:-}

root=$(mktemp -d)
export WINEPREFIX=$root/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# No audio server for the first copy, whatever the machine runs: its Core Audio has no endpoints.
export PULSE_SERVER=unix:$root/no-audio-server
server=
probe_pid=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [[ -n $probe_pid ]] && kill "$probe_pid" 2>/dev/null && wait "$probe_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"
make_wine_prefix --null-graphics

out=$(wine "$exe" --trust "$TW_E2E_PEER_RANGE" --name Peer 2>&1)
[[ $out == *"Trusted $TW_E2E_PEER_RANGE."* ]]
check "--trust writes the list under %APPDATA% ($out)" $?

# The debugger's channel too: wine writes what OutputDebugStringA is given to stderr.
WINEDEBUG=-all,+debugstr wine "$exe" --headless >"$root/server.log" 2>&1 &
server=$!

# In the peer namespace: the announcements first (they stop while a client is connected), then
# the client.
ip netns exec "$TW_E2E_PEER_NS" env PYTHONPATH="$here" python3 - "$TW_E2E_SERVER_ADDR" <<'PY'
import socket, struct, sys, time
from peer_client import Checks, connect, read as read_from
server = sys.argv[1]
check = Checks()

ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ssdp.bind(("", 1900))
ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                socket.inet_aton("239.255.255.250") + socket.inet_aton("0.0.0.0"))
ssdp.settimeout(60)
try:
    data, source = ssdp.recvfrom(2048)
    text = data.decode("latin-1")
    check("an SSDP NOTIFY from the server's address",
          source[0] == server and text.startswith("NOTIFY * HTTP / 1.1\r\n"))
    check("its LOCATION is the control port", ("LOCATION: %s:17769\r\n" % server) in text)
except socket.timeout:
    check("an SSDP NOTIFY within 60 s", False)

client = connect(server)
check("the control port takes a connection", client is not None)
if client is None:
    sys.exit(1)
client.settimeout(30)
read = lambda n: read_from(client, n)

check("the banner", read(20) == b"Tidewhisper Win 1000")
# Stream on (tag 0, type 4: system, code 256). With no capture running there is no "started"
# reply; the watchdog's silent frames follow.
client.sendall(struct.pack("<HHHHHH", 0, 4, 256, 0, 0, 0))
frame = read(1044)
marker, _, _, sequence, size = struct.unpack("<IIIII", frame[:20])
check("stream on: silent frames from the watchdog's timer",
      len(frame) == 1044 and marker == 0x2FFC0 and size == 1024 and frame[20:] == bytes(1024))
# Stream off (code 257) is answered with "stopped" (event 10), after the frames in flight.
client.sendall(struct.pack("<HHHHHH", 0, 4, 257, 0, 0, 0))
reply = None
for _ in range(5000):
    head = read(4)
    if len(head) < 4:
        break
    (marker,) = struct.unpack("<I", head)
    if marker == 0x2FFC0:
        read(1040)
    elif marker == 0x3FFC0:
        reply = struct.unpack("<IIII", read(16))
        break
    else:
        break
check("stream off is answered: stopped (%r)" % (reply,), reply is not None and reply[0] == 10)
client.close()
check.exit()
PY
check "the client's side (lines above)" $?

# wait_for_line FILE PATTERN SECONDS: whether a line of FILE matches the extended regular
# expression PATTERN within SECONDS.
wait_for_line() {
  local tries=$(($3 * 20))
  for ((i = 0; i < tries; i++)); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Input: the probe's EDIT control has the focus and the pointer; a client sends a text record
# (pasted through the clipboard and Ctrl+V), key records (a virtual key pressed and released, a
# Unicode character) and pointer records (motion, the left button, the wheel), and the control
# shows what the desktop's keyboard and mouse would have given it.
input_checks() {
  local log=$root/probe.log
  wine "$probe" 90 >"$log" 2>&1 &
  probe_pid=$!
  wait_for_line "$log" '^(ready|no focus|no window)' 30 && grep -q '^ready' "$log"
  check "the probe's EDIT control has the focus ($(grep -E '^(ready|no focus|no window)' "$log"))" $?

  ip netns exec "$TW_E2E_PEER_NS" env PYTHONPATH="$here" python3 - "$TW_E2E_SERVER_ADDR" <<'PY'
import socket, sys
from peer_client import connect, read, record as send_record
client = connect(sys.argv[1])
if client is None or len(read(client, 20)) < 20:
    sys.exit(1)
record = lambda *fields: send_record(client, *fields)
body = "Grüße\nzwei".encode("utf-16-le")
record(3, len(body))  # text
client.sendall(body)
record(2, 0x41, 0x1E, 0x0000)  # A down, by virtual key
record(2, 0x41, 0x1E, 0x0002)  # A up
record(2, 0, 0xE9, 0x0004)  # é down, as a Unicode unit
record(2, 0, 0xE9, 0x0006)  # é up
record(1, 4, 3, 0, 0)  # pointer: motion alone (below wine's acceleration threshold)
record(1, 0, 0, 0, 1)  # left button down
record(1, 0, 0, 0, 0)  # and up
record(1, 0, 0, -120, 0)  # one notch towards the user
client.close()
PY
  [[ $? -eq 0 ]]
  local text='Gr\\u00FC\\u00DFe\\u000D\\u000Azwei'
  wait_for_line "$log" "^text: ${text}\$" 20
  check "the text record is pasted into the EDIT control with CR LF" $?
  wait_for_line "$log" '^key down vk=0x56' 1
  check "the paste came by Ctrl+V" $?
  wait_for_line "$log" '^key down vk=0x41 scan=0x1E$' 10 && wait_for_line "$log" '^key up vk=0x41 scan=0x1E$' 10
  check "the key record's virtual key and scan code reach the control, pressed and released" $?
  wait_for_line "$log" "^text: ${text}a\\\\u00E9\$" 10
  check "the keys are typed after the paste: an 'a', then the Unicode character" $?
  local x y
  IFS=, read -r x y < <(sed -n 's/^cursor at \(-\?[0-9]*,-\?[0-9]*\)$/\1/p' "$log")
  local at="at $((x + 4)),$((y + 3))\$"
  wait_for_line "$log" "^mouse 0x0200 $at" 10
  check "a pointer record's relative motion moves the pointer by (4, 3) from $x,$y" $?
  wait_for_line "$log" "^mouse 0x0201 $at" 10 && wait_for_line "$log" "^mouse 0x0202 $at" 10
  check "the left button goes down and up where the pointer is" $?
  wait_for_line "$log" '^wheel -120$' 10
  check "the wheel turns one notch towards the user" $?
  if [[ $failures -ne 0 ]]; then
    echo "--- the probe's lines"
    cat "$log"
  fi
  kill "$probe_pid" 2>/dev/null
  wait "$probe_pid" 2>/dev/null
  probe_pid=
}
[[ -n $probe ]] && input_checks </dev/null

# Presence: this wine has no DnsServiceRegister; the program, which looks it up when it runs,
# starts all the same and says so in one line.
[[ $(grep -c '^DNS-SD: the system has no service registration' "$root/server.log") -eq 1 ]]
check "DNS-SD absent: one debug line" $?
# Debug output: the lines go to the debugger's channel as well as to stderr.
grep -q 'Input: SendInput' "$root/server.log" && grep -qi 'OutputDebugString.*Input: SendInput' "$root/server.log"
check "debug lines reach stderr and OutputDebugStringA" $?

out=$(timeout 60 wine "$exe" --headless 2>&1)
status=$?
[[ $status -ne 0 && $status -ne 124 && $out == *"Tidewhisper is already running!"* ]]
check "a second copy is refused (status $status)" $?

kill -0 "$server" 2>/dev/null
check "the first copy still runs" $?

# taskkill without /f posts WM_CLOSE to the program's top-level windows: the hidden one takes it
# to the close path, and the program ends by itself with status 0.
wine taskkill /im tidewhisper.exe >/dev/null 2>&1
for _ in $(seq 100); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$server" 2>/dev/null; then
  check "taskkill ends the program within 5 s" 1
else
  wait "$server"
  status=$?
  server=
  check "taskkill ends the program within 5 s, with status 0 (status $status)" $status
fi
# --- Audio: a tone played into a PulseAudio null sink reaches the Linux client as audio frames.
# Wine's Core Audio has no loopback (the loopback client's capture service is refused with
# AUDCLNT_E_WRONG_ENDPOINT_TYPE), so the program falls back to capture-device mode on the default
# capture endpoint, which here is the null sink's monitor: the tone goes through the
# capture-endpoint path. The sink runs at 48000 Hz float, so the engine's conversion to 16-bit
# stereo is on the way too. A second copy of the program of its own, with a private PulseAudio.
audio_through_capture_endpoint() {
  if ! command -v pulseaudio >/dev/null || ! command -v pacat >/dev/null; then
    check "audio: pulseaudio and pacat are installed" 1
    return
  fi
  local pulse=$root/pulse daemon player program status
  mkdir -p "$pulse"
  cat >"$pulse/tw.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse/native
load-module module-null-sink sink_name=twwin rate=48000 format=float32le channels=2 norewinds=1
set-default-sink twwin
set-default-source twwin.monitor
PA
  (
    export XDG_RUNTIME_DIR=$pulse PULSE_RUNTIME_PATH=$pulse PULSE_STATE_PATH=$pulse \
      PULSE_CONFIG_PATH=$pulse
    exec pulseaudio -n -F "$pulse/tw.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
      --log-target="file:$pulse/daemon.log"
  ) &
  daemon=$!
  local quiet=$PULSE_SERVER
  export PULSE_SERVER=unix:$pulse/native
  for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl info >/dev/null 2>&1
  check "audio: a private PulseAudio with the null sink twwin" $?

  # 997 Hz at half scale, s16 stereo at the sink's rate, for as long as the player runs.
  python3 -c '
import math, struct, sys
rate, step = 48000, 2 * math.pi * 997 / 48000
out = sys.stdout.buffer
n = 0
while True:
    block = bytearray()
    for i in range(n, n + 4800):
        v = int(16383 * math.sin(step * i))
        block += struct.pack("<hh", v, v)
    n += 4800
    out.write(block)
    out.flush()
' 2>/dev/null | pacat --playback -d twwin --rate=48000 --format=s16le --channels=2 \
    --latency-msec=40 2>/dev/null &
  player=$!

  wine "$exe" --headless >"$root/audio-server.log" 2>&1 &
  program=$!
  ip netns exec "$TW_E2E_PEER_NS" env PYTHONPATH="$here" python3 - "$TW_E2E_SERVER_ADDR" <<'PY'
import math, socket, struct, sys, time
from peer_client import Checks, connect, read as read_from
server = sys.argv[1]
check = Checks("audio: ")

client = connect(server)
check("the control port takes a connection", client is not None)
if client is None:
    sys.exit(1)
client.settimeout(30)
read = lambda n: read_from(client, n)

check("the banner", read(20) == b"Tidewhisper Win 1000")
client.sendall(struct.pack("<HHHHHH", 0, 4, 256, 0, 0, 0))  # stream on
started = None
samples = []  # the left channel of the data frames, once the tone is in them
sequences = []
bound = time.time() + 30
while time.time() < bound and len(samples) < 48000:
    head = read(4)
    if len(head) < 4:
        break
    (marker,) = struct.unpack("<I", head)
    if marker == 0x3FFC0:
        reply = struct.unpack("<IIII", read(16))
        if reply[0] == 2:
            started = reply
    elif marker == 0x2FFC0:
        rest = read(1040)
        if len(rest) < 1040:
            break
        _, sequence, _, size = struct.unpack("<IIII", rest[:16])
        left = struct.unpack("<512h", rest[16:])[0::2]
        if started and (samples or max(abs(v) for v in left) > 8000):
            samples.extend(left)
            sequences.append(sequence)
    else:
        break
check("stream on is answered: started, 16-bit stereo (%r)" % (started,),
      started is not None and started[2] == 2 and started[3] == 16)
check("a second of the tone in data frames (%d samples)" % len(samples), len(samples) >= 48000)
if started and len(samples) >= 48000:
    rate = started[1]
    check("the rate the client is told is the sink's: %d Hz" % rate, rate == 48000)
    gaps = [(a, b) for a, b in zip(sequences, sequences[1:]) if b != a + 1]
    check("contiguous frame sequence numbers (gaps: %r)" % gaps[:5], not gaps)
    # Zero crossings, upward, placed between samples by linear interpolation.
    crossings = [i + samples[i] / (samples[i] - samples[i + 1])
                 for i in range(len(samples) - 1) if samples[i] < 0 <= samples[i + 1]]
    frequency = (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])
    peak = max(abs(v) for v in samples)
    check("the tone's frequency: %.3f Hz (997 played)" % frequency, abs(frequency - 997) < 0.5)
    check("the tone's level: peak %d (16383 played)" % peak, 15500 < peak < 17300)
client.sendall(struct.pack("<HHHHHH", 0, 4, 257, 0, 0, 0))  # stream off
client.close()
check.exit()
PY
  check "audio: the client's side (lines above)" $?
  grep -q "Audio: no loopback of the default output (AUDCLNT_E_WRONG_ENDPOINT_TYPE)" \
    "$root/audio-server.log"
  check "audio: the program says once that there is no loopback, and why" $?
  [[ $(grep -c "Audio: no loopback" "$root/audio-server.log") -eq 1 ]]
  check "audio: ... in one line" $?

  wine taskkill /im tidewhisper.exe >/dev/null 2>&1
  for _ in $(seq 100); do
    kill -0 "$program" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$program" 2>/dev/null; then
    check "audio: taskkill ends the program within 5 s" 1
    kill "$program" 2>/dev/null
  fi
  wait "$program"
  status=$?
  check "audio: the program ends with status 0 (status $status)" $status
  kill "$player" 2>/dev/null
  wait "$player" 2>/dev/null
  export PULSE_SERVER=$quiet
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  if [[ $failures -ne 0 ]]; then
    echo "--- the audio program's stderr"
    cat "$root/audio-server.log"
  fi
}
audio_through_capture_endpoint

if [[ $failures -ne 0 ]]; then
  echo "--- the server's stderr"
  cat "$root/server.log"
fi
echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
