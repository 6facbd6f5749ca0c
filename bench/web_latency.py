"""Web door latency and CPU: clicks played into the PC's sink, heard at the browser's own output.

Headless Chromium (as a phone) pairs with the real server, turns Listen on and plays into a
second null sink. Both sinks' monitors are recorded by this process at once, with the same small
latency, and each click's arrival is stamped on one clock: the difference is the time from the
PC's sink to the browser's output. Prints the median and p95 over the clicks for each way the
page plays (buffers scheduled on a plain LAN page, the AudioWorklet on a secure one), and the
server's CPU (percent of one core) with 0, 1 and 2 listeners. Run by bench/web_latency.sh."""
import array
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e",
                                "web"))
from web_browser import By, Lines, browser, start, stop, wait_state  # noqa: E402

SERVER = sys.argv[1]
CLICKS = int(os.environ.get("TW_BENCH_CLICKS", "30"))
RATE = 44100
BLOCK = 441  # frames a read: 10 ms


class Monitor:
    """Records a sink's monitor and stamps where each click begins, on CLOCK_MONOTONIC."""

    def __init__(self, sink):
        self.onsets = []
        self.process = subprocess.Popen(
            ["parec", f"--device={sink}.monitor", "--format=s16le", f"--rate={RATE}",
             "--channels=1", "--raw", "--latency-msec=10"], stdout=subprocess.PIPE)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        quiet_since = 0
        while True:
            data = self.process.stdout.read(BLOCK * 2)
            if not data:
                return
            now = time.monotonic()
            samples = array.array("h", data)
            for i, s in enumerate(samples):
                if abs(s) > 8000 and quiet_since > RATE // 10:
                    # The block's last frame arrived now; this one that much earlier.
                    self.onsets.append(now - (len(samples) - i) / RATE)
                    quiet_since = 0
                elif abs(s) <= 8000:
                    quiet_since += 1
                else:
                    quiet_since = 0

    def close(self):
        self.process.terminate()
        self.process.wait()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_percent(pid, seconds=5):
    start_cpu, start_wall = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100 * (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start_wall)


def play_clicks(count):
    """A 2 ms full-scale burst every 400 ms, into the PC's sink."""
    frames = array.array("h")
    for _ in range(count):
        burst = [30000 if (i // 11) % 2 == 0 else -30000 for i in range(88)]
        for s in burst + [0] * (int(RATE * 0.4) - len(burst)):
            frames.extend((s, s))
    player = subprocess.Popen(["pacat", "--device=tw", "--format=s16le", f"--rate={RATE}",
                               "--channels=2", "--latency-msec=10", "--raw"],
                              stdin=subprocess.PIPE)
    player.communicate(frames.tobytes())


def click_delays(phone):
    """Clicks played into the PC's sink while `phone` alone listens: each click's delay to the
    browser's output in ms, sorted, and the delay the page shows."""
    pc, out = Monitor("tw"), Monitor("tw44")
    time.sleep(2)  # the null sinks' slow first second, and the page's buffer filling
    play_clicks(CLICKS)
    time.sleep(1)
    pc.close()
    out.close()
    delays = []
    for onset in pc.onsets:
        later = [o - onset for o in out.onsets if 0 <= o - onset < 1.0]
        if later:
            delays.append(1000 * min(later))
    shown = phone.execute_script("return document.getElementById('sound-state').textContent")
    return sorted(delays), shown


def main():
    state = tempfile.mkdtemp(prefix="tw-web-bench-")
    env = dict(os.environ, XDG_CONFIG_HOME=f"{state}/config", TIDEWHISPER_LOCK_DIR=state,
               TIDEWHISPER_INPUT="none")
    env.pop("DISPLAY", None)
    server = start([SERVER, "--headless", "--web"], env)
    os.environ["PULSE_SINK"] = "tw44"
    phones = {}
    try:
        address = Lines(server).wait_for(r"#k=[0-9a-f]{32}$", timeout=20).strip()
        origin = "/".join(address.split("/")[:3])
        idle = cpu_percent(server.pid)
        # The two ways the page plays: buffers scheduled on a plain LAN page, and the AudioWorklet
        # where the page is a secure context.
        for path, secure in (("scheduled", None), ("worklet", origin)):
            phone = browser(f"{state}/{path}", secure_origin=secure)
            phones[path] = phone
            phone.get(address)
            wait_state(phone, "connected")
        listen = {path: phone.find_element(By.ID, "listen") for path, phone in phones.items()}
        listen["scheduled"].click()
        results = {"scheduled": click_delays(phones["scheduled"])}
        one = cpu_percent(server.pid)
        listen["worklet"].click()
        time.sleep(1)
        two = cpu_percent(server.pid)
        listen["scheduled"].click()
        results["worklet"] = click_delays(phones["worklet"])
        played = phones["worklet"].execute_script("return document.body.dataset.playout")
        if played != "worklet":
            print(f"the secure page played through {played!r}, not the worklet", file=sys.stderr)
            return 1
        print(f"clicks into the PC's sink to the browser's output ({CLICKS} clicks each):")
        for path, (delays, shown) in results.items():
            if len(delays) < CLICKS // 2:
                print(f"{path}: only {len(delays)} of {CLICKS} clicks came through", file=sys.stderr)
                return 1
            p95 = delays[min(len(delays) - 1, int(round(0.95 * (len(delays) - 1))))]
            print(f"  {path:9} median {statistics.median(delays):.1f} ms, p95 {p95:.1f} ms, "
                  f"{len(delays)} heard (the page shows: {shown})")
        print(f"server CPU (% of one core): 0 listeners {idle:.1f}, 1 listener {one:.1f}, "
              f"2 listeners {two:.1f}")
        return 0
    finally:
        for phone in phones.values():
            phone.quit()
        stop(server)


if __name__ == "__main__":
    sys.exit(main())
