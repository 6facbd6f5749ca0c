"""Sound through the web door: a tone played into the PC's sink reaches headless Chromium's own
audio output (a second null sink of the same PulseAudio daemon, recorded from its monitor) at
the right pitch. Run by netns_run.sh and audio_server.sh; argument: the server binary."""
import array
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_browser import By, Lines, browser, start, stop, wait_state  # noqa: E402

SERVER = sys.argv[1]
TONE_HZ = 1000
RATE = 44100


def pitch(samples):
    """Frequency of a steady tone from its upward zero crossings, and its RMS."""
    crossings = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    rms = math.sqrt(sum(s * s for s in samples) / max(1, len(samples)))
    if len(crossings) < 2:
        return 0.0, rms
    return (len(crossings) - 1) * RATE / (crossings[-1] - crossings[0]), rms


class WebSoundTest(unittest.TestCase):
    def test_a_tone_reaches_the_browsers_output_at_its_pitch(self):
        # How the page plays depends on whether it is a secure context: buffers scheduled on the
        # audio clock on a plain LAN page, an AudioWorklet where the page is secure.
        for secure, path in ((False, "scheduled"), (True, "worklet")):
            with self.subTest(path=path):
                self.tone_reaches_the_output(secure, path)

    def tone_reaches_the_output(self, secure, path):
        state = tempfile.mkdtemp(prefix="tw-web-sound-")
        env = dict(os.environ, XDG_CONFIG_HOME=f"{state}/config", TIDEWHISPER_LOCK_DIR=state,
                   TIDEWHISPER_INPUT="none")
        env.pop("DISPLAY", None)
        server = start([SERVER, "--headless", "--web"], env)
        os.environ["PULSE_SINK"] = "tw44"  # the browser plays into the second sink
        phone = None
        tone = None
        try:
            out = Lines(server)
            address = out.wait_for(r"#k=[0-9a-f]{32}$", timeout=20).strip()
            origin = re.match(r"http://[^/]+", address).group(0)
            phone = browser(f"{state}/phone", secure_origin=origin if secure else None)
            phone.get(address)
            wait_state(phone, "connected")
            self.assertEqual(phone.execute_script("return window.isSecureContext"), secure)
            phone.find_element(By.ID, "listen").click()
            tone = subprocess.run(["pactl", "load-module", "module-sine", "sink=tw",
                                   f"frequency={TONE_HZ}"], capture_output=True, text=True,
                                  check=True).stdout.strip()
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if phone.execute_script("return document.body.dataset.sound") == "live":
                    break
                time.sleep(0.1)
            self.assertEqual(phone.execute_script("return document.body.dataset.sound"), "live")
            self.assertEqual(phone.execute_script("return document.body.dataset.playout"), path)
            self.assertRegex(phone.execute_script(
                "return document.getElementById('sound-state').textContent"), r"Live · \d+ ms")
            recorded = subprocess.run(
                ["timeout", "3", "parec", "--device=tw44.monitor", "--format=s16le",
                 f"--rate={RATE}", "--channels=1", "--raw"], capture_output=True).stdout
            samples = array.array("h", recorded[: len(recorded) // 2 * 2])
            # The last second: past the audio server's slow first second.
            hz, rms = pitch(samples[-RATE:])
            print(f"browser output ({path}): {hz:.1f} Hz, RMS {rms:.0f}", file=sys.stderr)
            self.assertGreater(rms, 500, "the browser played nothing")
            self.assertAlmostEqual(hz, TONE_HZ, delta=10)
            phone.quit()
            phone = None
            stop(server)
            self.assertEqual(server.returncode, 0, "".join(server.errors[-30:]))
        finally:
            if tone:
                subprocess.run(["pactl", "unload-module", tone])
            if phone:
                phone.quit()
            stop(server)
            shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    # The children's pipes are read until the children end, and closed by the exit.
    unittest.main(argv=sys.argv[:1], verbosity=2, warnings="ignore")
