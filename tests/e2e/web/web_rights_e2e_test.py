"""What a trusted browser may do: the real server in its network namespace, headless Chromium as
a phone whose device the trusted-client list lets listen only, an X observer on Xvfb seeing
every input event the server makes, stand-in desktop entries for the media programs, a mocked
logind on a private system bus for the power actions and a private PulseAudio for the sound.
The page's pointer, key, text, media and power messages reach none of them and its sound plays;
once the list gives the device every right, the same messages act.

Run by netns_run.sh, logind_mock.sh, audio_server.sh and x_session.sh; arguments: server
binary, X observer, the stand-in program."""
import glob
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

SERVER, OBSERVER, STANDIN = sys.argv[1:4]
DROPPED = "dropped: outside its rights"

# Every message a page sends that is not about sound: the pointer, a key, text, the two media
# programs and the three power actions.
EVERYTHING_BUT_SOUND = [
    {"t": "move", "dx": 5, "dy": 5},
    {"t": "button", "b": 1, "down": True},
    {"t": "button", "b": 1, "down": False},
    {"t": "wheel", "n": 1},
    {"t": "key", "k": "a", "mods": []},
    {"t": "text", "s": "x"},
    {"t": "system", "code": 129},
    {"t": "system", "code": 130},
    {"t": "system", "code": 144},
    {"t": "system", "code": 145},
    {"t": "system", "code": 146},
]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def stand_in_desktop(root):
    """A desktop whose default player and media center are copies of the stand-in program,
    which leaves a launched.<pid> file in `root` for each start. Returns the variables a process
    needs to see only this desktop."""
    program = f"{root}/standin.sh"
    shutil.copy(STANDIN, program)
    os.chmod(program, 0o755)
    entry = "[Desktop Entry]\nType=Application\nName=Stand-in\nExec={}\n"
    write(f"{root}/share/applications/tw-player.desktop",
          entry.format(f"{program} --player %U") + "MimeType=audio/mpeg;audio/flac;\n")
    write(f"{root}/home/applications/kodi.desktop", entry.format(f"{program} --center"))
    write(f"{root}/config/mimeapps.list", "[Default Applications]\naudio/mpeg=tw-player.desktop;\n")
    os.makedirs(f"{root}/config-dirs", exist_ok=True)
    return {"XDG_DATA_DIRS": f"{root}/share", "XDG_DATA_HOME": f"{root}/home",
            "XDG_CONFIG_HOME": f"{root}/config", "XDG_CONFIG_DIRS": f"{root}/config-dirs"}


def logind_calls():
    """The power actions asked of logind (not its Can* questions, which every sign-in and every
    change of a device's rights asks for the page's offers)."""
    with open(os.environ["TW_LOGIND_LOG"]) as log:
        return [call for call in log.read().splitlines() if " Can" not in call]


def wait_until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class WebRightsTest(unittest.TestCase):
    def setUp(self):
        if "TW_LOGIND_LOG" not in os.environ or "TW_AUDIO_SERVER" not in os.environ:
            self.skipTest("run under logind_mock.sh and audio_server.sh")
        self.state = tempfile.mkdtemp(prefix="tw-web-rights-")
        env = dict(os.environ, HOME=self.state, TIDEWHISPER_LOCK_DIR=self.state,
                   TIDEWHISPER_INPUT="xtest", **stand_in_desktop(self.state))
        self.devices = f"{self.state}/config/tidewhisper/clients"
        self.observer = start([OBSERVER])
        self.observed = Lines(self.observer)
        self.observed.wait_for("^ready$")
        self.server = start([SERVER, "--headless", "--web"], env)
        self.out = Lines(self.server)
        self.phone = None
        self.tone = None

    def tearDown(self):
        if self.tone:
            subprocess.run(["pactl", "unload-module", self.tone])
        if self.phone:
            self.phone.quit()
        stop(self.server)
        stop(self.observer)
        shutil.rmtree(self.state, ignore_errors=True)

    def errors(self):
        return "".join(self.server.errors)

    def set_rights(self, rights):
        """Writes the browser's rights into its entry of the list, as the Trusted devices window
        does; None: the key removed (every right)."""
        with open(self.devices) as listed:
            groups = listed.read().split("\n\n")
        for i, group in enumerate(groups):
            if "kind=web" not in group:
                continue
            lines = [l for l in group.splitlines() if not l.startswith("rights=")]
            if rights is not None:
                lines.append(f"rights={rights}")
            groups[i] = "\n".join(lines)
        with open(self.devices, "w") as listed:
            listed.write("\n\n".join(groups))

    def send_raw(self, messages):
        """Sends messages on the page's own signed-in socket, as its controls would."""
        self.phone.execute_script("""
            for (const m of arguments[0]) window.twSocket.send(JSON.stringify(m));""", messages)

    def capture_socket(self):
        """Keeps the page's socket at hand: its next message (the ping it sends every 5 s, a
        control's message sooner) names it."""
        self.phone.execute_script("""
            const send = WebSocket.prototype.send;
            WebSocket.prototype.send = function (data) {
              window.twSocket = this;
              return send.call(this, data);
            };""")
        self.assertTrue(wait_until(
            lambda: self.phone.execute_script("return !!window.twSocket"), 20))

    def controls(self):
        """Which of the page's controls are enabled, by the right each needs."""
        return self.phone.execute_script("""
            const on = (selector) => [...document.querySelectorAll(selector)]
                .filter((c) => !c.hidden).some((c) => !c.disabled);
            return {
              listen: on('#listen, #volume'),
              input: on('#keyboard button, #keyboard input, [data-key^=Media], #sensitivity') ||
                     document.getElementById('touchpad').getAttribute('aria-disabled') !== 'true',
              notice: document.getElementById('notice').textContent,
            };""")

    def test_a_listen_only_browser_is_heard_but_drives_nothing(self):
        address = self.out.wait_for(r"#k=[0-9a-f]{32}$", timeout=20).strip()
        self.phone = browser(f"{self.state}/phone")
        self.phone.get(address)
        wait_state(self.phone, "connected")
        # Allowed to listen only; its next sign-in hears of it.
        self.set_rights("listen")
        self.phone.get(re.match(r"http://[^/]+", address).group(0) + "/")
        wait_state(self.phone, "connected")
        hidden = self.phone.execute_script("""
            return [...document.querySelectorAll('[data-program],[data-power]')]
                .map((b) => b.hidden);""")
        self.assertEqual(hidden, [True] * 5, "no media or power button for a listener")
        controls = self.controls()
        self.assertEqual((controls["listen"], controls["input"]), (True, False), controls)
        self.assertEqual(controls["notice"], "The PC lets this browser listen only.")

        # Its sound plays.
        self.tone = subprocess.run(["pactl", "load-module", "module-sine", "sink=tw",
                                    "frequency=1000"], capture_output=True, text=True,
                                   check=True).stdout.strip()
        self.phone.find_element(By.ID, "listen").click()
        self.assertTrue(wait_until(
            lambda: self.phone.execute_script("return document.body.dataset.sound") == "live",
            20), self.errors())

        self.capture_socket()
        mark = self.observed.count()
        calls = len(logind_calls())
        self.send_raw(EVERYTHING_BUT_SOUND)
        self.assertTrue(wait_until(lambda: self.errors().count(DROPPED) >= 1), self.errors())
        # Every one of them dropped: a count line for the repeats follows within the second.
        self.assertTrue(wait_until(lambda: "more like it]" in self.errors()), self.errors())
        written = [l for l in self.errors().splitlines() if DROPPED in l]
        self.assertLessEqual(len(written), 2, written)
        self.assertRegex(written[-1], r"\[1[01] more like it\]$")
        self.assertEqual(self.phone.execute_script("return document.body.dataset.sound"), "live")

        # Given every right, the same messages act: the first event the display sees is this
        # motion, and the programs and logind get one call each, so nothing dropped before
        # reached them late.
        self.set_rights(None)
        # The page is told, and its controls are usable again without a new sign-in.
        self.assertTrue(wait_until(lambda: self.controls()["input"]), self.controls())
        self.send_raw([{"t": "move", "dx": 4, "dy": 4}, {"t": "system", "code": 130},
                       {"t": "system", "code": 145}])
        self.observed.wait_for("^motion ", mark)
        events = [l for l in self.observed.since(mark) if not l.startswith("ready")]
        self.assertTrue(events[0].startswith("motion "), events)
        self.assertTrue(wait_until(lambda: len(logind_calls()) > calls), self.errors())
        self.assertTrue(wait_until(lambda: glob.glob(f"{self.state}/launched.*")), self.errors())
        new_calls = logind_calls()[calls:]
        self.assertEqual(len(new_calls), 1, new_calls)
        self.assertIn(" Suspend False", new_calls[0])
        launched = glob.glob(f"{self.state}/launched.*")
        self.assertEqual(len(launched), 1, launched)
        with open(launched[0]) as started:
            self.assertIn("arg --center", started.read())

    def test_b_without_listen_a_browser_gets_no_sound(self):
        address = self.out.wait_for(r"#k=[0-9a-f]{32}$", timeout=20).strip()
        self.phone = browser(f"{self.state}/phone")
        self.phone.get(address)
        wait_state(self.phone, "connected")
        self.capture_socket()
        self.send_raw([{"t": "listen", "on": True}])
        self.assertTrue(wait_until(lambda: "started listening (1 listening)" in self.errors()),
                        self.errors())
        # The right taken away while it listens: its sound stops.
        self.set_rights("input,media,power")
        self.assertTrue(wait_until(lambda: "stopped listening (0 listening)" in self.errors()),
                        self.errors())
        # The page shows that it no longer listens, and may not start again.
        self.assertTrue(wait_until(lambda: not self.controls()["listen"]), self.controls())
        self.assertEqual(self.phone.find_element(By.ID, "listen").get_attribute("aria-pressed"),
                         "false")
        # Asked again, it is not given the sound; its input still acts.
        mark = self.observed.count()
        self.send_raw([{"t": "listen", "on": True}, {"t": "move", "dx": 4, "dy": 4}])
        self.observed.wait_for("^motion ", mark)
        self.assertTrue(wait_until(lambda: DROPPED + " (listen)" in self.errors()), self.errors())
        self.assertEqual(self.errors().count("started listening"), 1, self.errors())


if __name__ == "__main__":
    # The children's pipes are read until the children end, and closed by the exit.
    unittest.main(argv=sys.argv[:1], verbosity=2, warnings="ignore")
