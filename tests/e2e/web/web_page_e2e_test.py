"""The page's states in a phone's browser: headless Chromium against the real server in its
network namespace (no desktop: the server injects nothing). Each state the page can be in
(unpaired, refused for a wrong key, connecting, reconnecting, live, refused once forgotten) is
brought about for real, and in each the test checks what the page says, which controls are
enabled, what the sound says, and runs the accessibility checker in the light and the dark theme.
Also: a pairing address opened in the same tab pairs at once, a phone held sideways keeps the
controls beside the pad, and the page shows only the programs and power actions the PC offers
(here a media player but no media center, and a logind that answers "na" for hibernation); an
action the PC cannot carry out (no such program, a refused suspend) is said on the page. A page
opened without a key pairs by the pairing code typed in (any case, with or without its
separator); wrong codes are counted per code, whoever types them, and after five even the right
one is refused (the terminal says once that the code is spent) until a new code is made (here by
--web-pair, which prints it).

Run by netns_run.sh, logind_mock.sh (with TW_LOGIND_PARAMETERS '{"CanHibernate": "na"}') and
audio_server.sh; arguments: server binary, and the folder for the page's screenshots."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_browser import By, Lines, browser, start, stop, wait_state  # noqa: E402

SERVER, SHOTS = sys.argv[1:3]
ADDRESS = os.environ.get("TW_E2E_SERVER_ADDR", "10.77.0.1")
ORIGIN = f"http://{ADDRESS}:17770"
AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules", "axe-core",
                   "axe.min.js")

# Every control on the page acts on the PC: all are enabled when connected, none otherwise.
ALL = "all"
NONE = "none"
STATES = {
    # state: (what the page says, which controls are enabled)
    "unpaired": (r"^Scan the code shown on the PC to pair this browser\.$", NONE),
    "wrong key": (r"^The PC refused this browser \(.+\)\. Scan the code on the PC to pair again\.$",
                  NONE),
    "connecting": (r"^Connecting…$", NONE),
    "reconnecting": (r"^Connection lost; reconnecting…$", NONE),
    "live": (r"^Connected to .+$", ALL),
    "forgotten": (r"^The PC refused this browser \(forgotten\)\. Scan the code on the PC to pair "
                  r"again\.$", NONE),
    "wrong code": (r"^Wrong pairing code; \d tries? left\.$", NONE),
}
DATA_STATE = {"unpaired": "unpaired", "wrong key": "refused", "connecting": "connecting",
              "reconnecting": "waiting", "live": "connected", "forgotten": "refused",
              "wrong code": "refused"}

SNAPSHOT = """
const controls = [...document.querySelectorAll('main button, main input')];
const name = (c) => c.id || c.dataset.key || c.dataset.modifier || c.dataset.program ||
                    c.dataset.power;
return {
  state: document.body.dataset.state,
  text: document.getElementById('state').textContent,
  sound: document.body.dataset.sound || '',
  soundText: document.getElementById('sound-state').textContent,
  listenPressed: document.getElementById('listen').getAttribute('aria-pressed'),
  enabled: controls.filter((c) => !c.disabled).map(name),
  disabled: controls.filter((c) => c.disabled).map(name),
  pad: document.getElementById('touchpad').getAttribute('aria-disabled'),
  small: controls.filter((c) => c.offsetParent !== null)
                 .map((c) => [name(c), c.getBoundingClientRect()])
                 .filter(([n, r]) => r.width < 44 || r.height < 44).map(([n]) => n),
  offered: [...document.querySelectorAll('[data-program], [data-power]')]
               .filter((b) => b.offsetParent !== null).map(name),
};"""

AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {
  runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa',
                                  'best-practice']},
  rules: {'label-content-name-mismatch': {enabled: true}},
}).then((r) => done(r.violations.map((v) => v.id + ': ' + v.help + ' at ' +
                                     v.nodes.map((n) => n.target.join(' ')).join(', '))),
        (e) => done(['axe failed: ' + e]));"""


class PageStatesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(AXE):
            raise AssertionError(f"{AXE} is missing: run scripts/install-deps.sh --test")
        with open(AXE) as source:
            cls.axe_source = source.read()
        cls.state = tempfile.mkdtemp(prefix="tw-page-e2e-")
        cls.env = dict(os.environ, XDG_CONFIG_HOME=f"{cls.state}/config", HOME=cls.state,
                       TIDEWHISPER_LOCK_DIR=cls.state, TIDEWHISPER_INPUT="none")
        cls.env.pop("DISPLAY", None)
        # The desktop's applications: a player for MP3 files, and no media center.
        cls.env.update(XDG_DATA_HOME=f"{cls.state}/data", XDG_DATA_DIRS=f"{cls.state}/nothing")
        os.makedirs(f"{cls.state}/data/applications")
        with open(f"{cls.state}/data/applications/tw-test-player.desktop", "w") as entry:
            entry.write("[Desktop Entry]\nType=Application\nName=Test player\nExec=/bin/true %U\n"
                        "MimeType=audio/mpeg;\n")
        os.makedirs(f"{cls.state}/config")
        with open(f"{cls.state}/config/mimeapps.list", "w") as defaults:
            defaults.write("[Default Applications]\naudio/mpeg=tw-test-player.desktop\n")
        cls.server = None
        cls.start_server()
        cls.phone = browser(f"{cls.state}/phone")
        cls.stranger = None
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def start_server(cls):
        cls.server = start([SERVER, "--headless", "--web"], cls.env)
        cls.out = Lines(cls.server)
        try:
            cls.pairing = cls.out.wait_for(r"#k=[0-9a-f]{32}$", timeout=20).strip()
        except AssertionError as error:
            stop(cls.server)
            raise AssertionError(f"{error}; the server wrote: {''.join(cls.server.errors[-40:])}")

    @classmethod
    def tearDownClass(cls):
        for driver in (cls.phone, cls.stranger):
            if driver:
                driver.quit()
        if cls.server and cls.server.poll() is None:
            cls.server.send_signal(signal.SIGCONT)
        stop(cls.server)
        shutil.rmtree(cls.state, ignore_errors=True)

    def check_state(self, driver, state, shot=None):
        """The page is in `state` as the table says; no accessibility fault in either theme."""
        wanted_text, enabled = STATES[state]
        wait_state(driver, DATA_STATE[state])
        page = driver.execute_script(SNAPSHOT)
        self.assertRegex(page["text"], wanted_text)
        if enabled == ALL:
            self.assertEqual(page["disabled"], [], "every control is usable when connected")
            self.assertEqual(page["pad"], "false")
        else:
            self.assertEqual(page["enabled"], [], f"no control is usable while {state}")
            self.assertEqual(page["pad"], "true")
        self.assertEqual(page["small"], [], "touch targets of at least 44 x 44 px")
        if enabled == NONE:
            # The sound says nothing of its own while there is no connection.
            self.assertNotRegex(page["soundText"], "Live|Buffering")
        if not driver.execute_script("return typeof axe !== 'undefined'"):
            driver.execute_script(self.axe_source)
        for scheme in ("light", "dark"):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            self.assertEqual(driver.execute_async_script(AXE_RUN), [], f"{state}, {scheme}")
            if shot:
                self.screenshot(driver, f"{shot}{'-dark' if scheme == 'dark' else ''}.png")
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        # Still in that state: the checks above saw it.
        self.assertEqual(driver.execute_script("return document.body.dataset.state"),
                         DATA_STATE[state])
        return page

    def screenshot(self, driver, name):
        # At one device pixel per CSS pixel, so the README's pictures stay small.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        driver.save_screenshot(os.path.join(SHOTS, name))
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})

    def wait_sound(self, pattern, timeout=15):
        deadline = time.monotonic() + timeout
        text = None
        while time.monotonic() < deadline:
            text = self.phone.execute_script(
                "return document.getElementById('sound-state').textContent")
            if re.search(pattern, text):
                return text
            time.sleep(0.1)
        raise AssertionError(f"sound says {text!r}, wanted {pattern!r}")

    def test_01_unpaired_then_a_key_in_the_same_tab_pairs_at_once(self):
        self.phone.get(ORIGIN + "/")
        self.check_state(self.phone, "unpaired", shot="web-unpaired")
        # The pairing address opened in the tab that is already open: no reload.
        self.phone.execute_script("window.stillThisPage = true; location.hash = arguments[0]",
                                  self.pairing[self.pairing.index("#"):])
        page = self.check_state(self.phone, "live")
        self.assertTrue(self.phone.execute_script("return window.stillThisPage === true"))
        # What this PC offers: no media center, no hibernation.
        self.assertEqual(page["offered"], ["mediaPlayer", "shutDown", "suspend"])
        self.assertEqual(self.phone.execute_script("return location.hash"), "")
        device = json.loads(self.phone.execute_script(
            "return localStorage.getItem('tidewhisper.device')"))
        self.assertRegex(device["key"], "^[0-9a-f]{64}$")

    def test_02_wrong_key(self):
        type(self).stranger = browser(f"{self.state}/stranger")
        self.stranger.get(ORIGIN + "/#k=" + "0" * 32)
        self.check_state(self.stranger, "wrong key", shot="web-refused")

    def type_code(self, driver, typed):
        """Types `typed` into the page's pairing-code field and waits for the PC's answer: the
        state it ends in and what the page says."""
        driver.execute_script("document.body.dataset.state = 'typing'")
        field = driver.find_element(By.ID, "code")
        field.clear()
        field.send_keys(typed)
        driver.find_element(By.CSS_SELECTOR, "#pairing button").click()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            state = driver.execute_script("return document.body.dataset.state")
            if state in ("refused", "connected"):
                return state, driver.execute_script(
                    "return document.getElementById('state').textContent")
            time.sleep(0.1)
        wait_state(driver, "refused or connected", timeout=0)

    def code(self, at_least):
        """The pairing code the server printed last, once it has printed `at_least` of them."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            codes = [l for l in self.out.since(0) if l.startswith("Pairing code: ")]
            if len(codes) >= at_least:
                return codes[-1][len("Pairing code: "):]
            time.sleep(0.05)
        raise AssertionError(f"fewer than {at_least} pairing codes printed")

    def test_02a_a_typed_pairing_code(self):
        # The server printed a key and its code at start, and another of each once the phone
        # paired: the second code is the current one.
        code = self.code(2)
        self.assertRegex(code, r"^[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}$")
        wrong = ("B" if code[0] == "A" else "A") + code[1:]
        typist = browser(f"{self.state}/typist")
        guesser = None
        try:
            typist.get(ORIGIN + "/")
            self.check_state(typist, "unpaired")
            self.assertTrue(typist.find_element(By.ID, "pairing").is_displayed())
            # Not a code at all: said on the page, and no try is spent on it.
            typist.find_element(By.ID, "code").send_keys("ABC")
            typist.find_element(By.CSS_SELECTOR, "#pairing button").click()
            self.assertEqual(typist.find_element(By.ID, "code-note").text,
                             "A pairing code has 8 letters and digits, as in ABCD-EFGH.")
            self.assertEqual(self.type_code(typist, wrong),
                             ("refused", "Wrong pairing code; 4 tries left."))
            self.check_state(typist, "wrong code", shot="web-wrong-code")
            # Lower case, no separator: the right code pairs.
            self.assertEqual(self.type_code(typist, code.replace("-", "").lower())[0],
                             "connected")
            self.check_state(typist, "live")
            self.assertFalse(typist.find_element(By.ID, "pairing").is_displayed())

            # The code that follows: five wrong tries in all (from a second browser: the door
            # counts them, whoever makes them), and then even the right code is refused.
            code = self.code(3)
            wrong = ("B" if code[0] == "A" else "A") + code[1:]
            guesser = browser(f"{self.state}/guesser")
            guesser.get(ORIGIN + "/")
            wait_state(guesser, "unpaired")
            printed_before = self.out.count()
            told = []
            for _ in range(4):
                told.append(self.type_code(guesser, wrong)[1])
            self.assertEqual(told, [f"Wrong pairing code; {n} {'try' if n == 1 else 'tries'} left."
                                    for n in (4, 3, 2, 1)])
            used_up = ("refused", "Too many wrong pairing codes: this code no longer pairs. Make "
                                  "a new one on the PC, or scan its QR code.")
            self.assertEqual(self.type_code(guesser, wrong), used_up)
            # The terminal stops offering that code, once; the key itself still pairs.
            spent = r"^The pairing code above is spent after too many wrong tries"
            self.out.wait_for(spent, start=printed_before)
            self.assertEqual(self.type_code(guesser, code), used_up)
            self.assertEqual(
                len([l for l in self.out.since(printed_before) if re.search(spent, l)]), 1)

            # A new code, made by --web-pair for the running server: typed with a space, it pairs.
            printed = subprocess.run([SERVER, "--web-pair"], env=self.env, capture_output=True,
                                     text=True, timeout=30, check=True).stdout
            line = [l for l in printed.split("\n") if l.startswith("Pairing code: ")]
            self.assertEqual(len(line), 1, printed)
            fresh = line[0][len("Pairing code: "):]
            self.assertRegex(fresh, r"^[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}$")
            self.assertEqual(self.type_code(guesser, fresh.replace("-", " "))[0], "connected")
            self.check_state(guesser, "live")
        finally:
            for driver in (typist, guesser):
                if driver:
                    driver.quit()

    def test_03_live_with_sound(self):
        self.phone.find_element(By.ID, "listen").click()
        self.assertEqual(self.phone.execute_script(
            "return document.getElementById('listen').getAttribute('aria-pressed')"), "true")
        self.wait_sound(r"^Live · \d+ ms$")
        self.check_state(self.phone, "live", shot="web-live")

    def test_03a_actions_that_cannot_be_done_say_so(self):
        # logind refuses to suspend from now on (as polkit would); the media center is asked
        # for although this PC has none (the page hides its button: clicked from script, as an
        # older page would).
        subprocess.run(["gdbus", "call", "--system", "-d", "org.freedesktop.login1",
                        "-o", "/org/freedesktop/login1", "-m",
                        "org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.login1.Manager",
                        "Suspend", "b", "", "raise dbus.exceptions.DBusException('not now', "
                        "name='org.freedesktop.DBus.Error.AccessDenied')"],
                       check=True, capture_output=True, timeout=10)
        self.phone.execute_script("window.confirm = () => true")
        cases = [
            # the button, what the page says
            ("[data-program=mediaCenter]", "This PC has no media center."),
            ("[data-program=mediaPlayer]", "The media player is starting."),
            ("[data-power=suspend]", "The PC refused to suspend."),
        ]
        for selector, text in cases:
            with self.subTest(selector=selector, text=text):
                self.phone.execute_script(
                    "document.getElementById('notice').textContent = '';"
                    "document.querySelector(arguments[0]).click()", selector)
                self.wait_text("notice", text)
        self.check_state(self.phone, "live", shot="web-refused-action")

    def wait_text(self, element, wanted, timeout=15):
        deadline = time.monotonic() + timeout
        text = None
        while time.monotonic() < deadline:
            text = self.phone.execute_script(
                "return document.getElementById(arguments[0]).textContent", element)
            if text == wanted:
                return
            time.sleep(0.1)
        raise AssertionError(f"{element} says {text!r}, wanted {wanted!r}")

    def test_04_sideways_phone_keeps_the_controls_beside_the_pad(self):
        self.phone.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 844, "height": 390, "deviceScaleFactor": 1, "mobile": True,
            "screenOrientation": {"type": "landscapePrimary", "angle": 90}})
        try:
            self.phone.save_screenshot(os.path.join(SHOTS, "web-landscape.png"))
            layout = self.phone.execute_script("""
                const box = (id) => document.getElementById(id).getBoundingClientRect();
                const power = document.querySelector('[data-power=hibernate]');
                power.scrollIntoView();
                return {pad: box('touchpad'), side: box('side'), sound: box('sound'),
                        power: power.getBoundingClientRect(), height: innerHeight,
                        page: document.documentElement.scrollHeight};""")
            self.assertLessEqual(layout["pad"]["right"], layout["side"]["left"])
            self.assertLessEqual(layout["pad"]["right"], layout["sound"]["left"])
            self.assertLessEqual(layout["page"], layout["height"], "the page itself fits")
            self.assertLessEqual(layout["pad"]["bottom"], layout["height"])
            # The last control is reached by scrolling the column beside the pad.
            self.assertGreaterEqual(layout["power"]["top"], 0)
            self.assertLessEqual(layout["power"]["bottom"], layout["height"])
        finally:
            self.phone.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})

    def test_05_connecting(self):
        # The PC stopped in its tracks: a new connection is taken by the system but never
        # answered, so a fresh attempt (a new pairing address in the tab) stays connecting.
        # The page gives an unanswered attempt up after 15 s: the checks are made again if the
        # state ended before they did.
        self.server.send_signal(signal.SIGSTOP)
        try:
            for attempt in range(3):
                self.phone.execute_script("location.hash = arguments[0]",
                                          self.pairing[self.pairing.index("#"):])
                wait_state(self.phone, "connecting")
                try:
                    self.check_state(self.phone, "connecting")
                    break
                except AssertionError:
                    if attempt == 2 or self.phone.execute_script(
                            "return document.body.dataset.state") == "connecting":
                        raise
        finally:
            self.server.send_signal(signal.SIGCONT)
        # Answered at last: the used pairing key is refused, and the page signs in with its own.
        self.check_state(self.phone, "live")
        self.wait_sound(r"^(Live · \d+ ms|Buffering…)$")

    def test_06_reconnecting_and_back(self):
        stop(self.server)
        page = self.check_state(self.phone, "reconnecting", shot="web-reconnecting")
        self.assertEqual(page["listenPressed"], "true", "Listen stays on, to play when back")
        self.assertEqual(page["soundText"], "")
        type(self).start_server()
        self.check_state(self.phone, "live")
        self.wait_sound(r"^Live · \d+ ms$")

    def test_07_forgotten(self):
        devices = f"{self.state}/config/tidewhisper/clients"
        with open(devices) as listed:
            kept = [g for g in listed.read().split("\n\n") if "kind=web" not in g]
        with open(devices, "w") as listed:
            listed.write("\n\n".join(kept))
        self.phone.find_element(By.CSS_SELECTOR, "[data-key=Escape]").click()
        self.check_state(self.phone, "forgotten")
        self.assertIsNone(self.phone.execute_script(
            "return localStorage.getItem('tidewhisper.device')"))

    def test_08_server_ends_cleanly(self):
        stop(self.server)
        self.assertEqual(self.server.returncode, 0, "".join(self.server.errors[-30:]))

    def test_09_a_server_without_windows_opens_the_door_left_on_by_web_pair(self):
        # As the user unit runs it on a PC without a screen: --headless, no --web, no display.
        config = f"{self.state}/unit-config"
        env = dict(self.env, XDG_CONFIG_HOME=config)
        printed = subprocess.run([SERVER, "--web-pair"], env=env, capture_output=True, text=True,
                                 timeout=30, check=True).stdout
        address = next(l for l in printed.split("\n") if re.search(r"#k=[0-9a-f]{32}$", l))
        self.assertTrue(address.startswith(ORIGIN + "/#k="), printed)
        server = start([SERVER, "--headless"], env)
        phone = None
        try:
            deadline = time.monotonic() + 20
            while not self.listening() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(self.listening(), "".join(server.errors[-30:]))
            phone = browser(f"{self.state}/unit-phone")
            # A door that listens but is never served (no event loop behind it) fails here.
            phone.set_page_load_timeout(30)
            phone.get(address)
            self.check_state(phone, "live")
        finally:
            if phone:
                phone.quit()
            stop(server)
        self.assertEqual(server.returncode, 0, "".join(server.errors[-30:]))

    @staticmethod
    def listening():
        try:
            socket.create_connection((ADDRESS, 17770), timeout=1).close()
            return True
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2, warnings="ignore", failfast=True)
