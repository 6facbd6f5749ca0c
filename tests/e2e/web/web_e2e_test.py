"""The web door end to end: the real server in its network namespace, headless Chromium as a
phone loading the page from the namespace's address (so the page is not a secure context), an
X observer and a Qt text field on Xvfb seeing what the page's controls inject through XTest.

Run by netns_run.sh and x_session.sh; arguments: server binary, X observer, X text field, and the
folder for the page's screenshots."""
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from web_browser import By, Keys, Lines, browser, start, stop, wait_state  # noqa: E402

SERVER, OBSERVER, TEXT_FIELD, SHOTS = sys.argv[1:5]
ADDRESS = os.environ.get("TW_E2E_SERVER_ADDR", "10.77.0.1")
ORIGIN = f"http://{ADDRESS}:17770"
PLAY_PAUSE_KEYCODE = 172  # KEY_PLAYPAUSE + 8
XF86_AUDIO_PLAY = 0x1008FF14


def gesture(driver, steps):
    """Touch events on the touchpad, each step a (type, points) pair, all dispatched within one
    task of the page: the page times a tap and a long press by its clock, and a busy machine must
    not stretch a tap past its time or hold a finger still into a long press between steps."""
    driver.execute_script("""
        const pad = document.getElementById('touchpad');
        for (const [type, points] of arguments[0]) {
          const touches = points.map(([x, y], i) =>
              new Touch({identifier: i, target: pad, clientX: x, clientY: y}));
          pad.dispatchEvent(new TouchEvent(type, {touches, targetTouches: touches,
              changedTouches: touches, bubbles: true, cancelable: true}));
        }""", steps)


def raw_request(head):
    connection = http.client.HTTPConnection(ADDRESS, 17770, timeout=5)
    connection.putrequest("GET", head.pop("path", "/"), skip_host=True)
    for name, value in head.items():
        connection.putheader(name, value)
    connection.endheaders()
    status = connection.getresponse().status
    connection.close()
    return status


class WebDoorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="tw-web-e2e-")
        env = dict(os.environ, XDG_CONFIG_HOME=f"{cls.state}/config", HOME=cls.state,
                   TIDEWHISPER_LOCK_DIR=cls.state, TIDEWHISPER_INPUT="xtest")
        cls.observer = start([OBSERVER])
        cls.observed = Lines(cls.observer)
        cls.observed.wait_for("^ready$")
        cls.env = env
        cls.server = start([SERVER, "--headless", "--web"], env)
        cls.out = Lines(cls.server)
        cls.errors = cls.server.errors
        try:
            line = cls.out.wait_for(r"#k=[0-9a-f]{32}$", timeout=20)
        except AssertionError as error:
            stop(cls.server)
            stop(cls.observer)
            raise AssertionError(f"{error}; the server wrote: {''.join(cls.errors[-40:])}")
        cls.pairing = line.strip()
        cls.devices = f"{cls.state}/config/tidewhisper/clients"
        cls.phone = browser(f"{cls.state}/phone")
        cls.stranger = None

    @classmethod
    def tearDownClass(cls):
        for driver in (cls.phone, cls.stranger):
            if driver:
                driver.quit()
        stop(cls.server)
        stop(cls.observer)
        shutil.rmtree(cls.state, ignore_errors=True)

    def wait_connected(self, driver):
        """The page signed in; when it does not, the failure carries what the server wrote."""
        try:
            wait_state(driver, "connected")
        except AssertionError as error:
            raise AssertionError(f"{error}; the server wrote: {''.join(self.errors[-40:])}") \
                from None

    def test_01_pairs_through_the_qr_address(self):
        self.assertTrue(self.pairing.startswith(ORIGIN + "/#k="))
        # The terminal shows the code in half blocks below the address.
        self.out.wait_for("[\u2580\u2584\u2588]")
        self.phone.get(self.pairing)
        self.wait_connected(self.phone)
        self.assertFalse(self.phone.execute_script("return window.isSecureContext"))
        self.assertIsNone(self.phone.execute_script("return window.crypto.subtle || null"))
        device = json.loads(self.phone.execute_script(
            "return localStorage.getItem('tidewhisper.device')"))
        self.assertRegex(device["key"], "^[0-9a-f]{64}$")
        # The key leaves the address bar once it has served.
        self.assertEqual(self.phone.execute_script("return location.hash"), "")
        with open(self.devices) as listed:
            self.assertIn(device["id"], listed.read())

    def test_02_touch_drag_moves_the_pointer_and_a_tap_clicks(self):
        pad = self.phone.execute_script(
            "const r = document.getElementById('touchpad').getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2];")
        x, y = pad
        mark = self.observed.count()
        gesture(self.phone, [("touchstart", [(x, y)])]
                + [("touchmove", [(x + 6 * step, y + 3 * step)]) for step in range(1, 11)]
                + [("touchend", [])])
        # The pointer ends right of and below the centre, where it started.
        def last_motion():
            motions = [l.split() for l in self.observed.since(mark) if l.startswith("motion")]
            return (int(motions[-1][1]), int(motions[-1][2])) if motions else (0, 0)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            last_x, last_y = last_motion()
            if last_x > 512 + 30 and last_y > 384 + 15:
                break
            time.sleep(0.05)
        self.assertGreater(last_x, 512 + 30)
        self.assertGreater(last_y, 384 + 15)

        # A tap, then a two-finger tap. The page sends in order and the desktop sees in order:
        # once the right button's release is seen, any click of the drag would be seen too.
        gesture(self.phone, [("touchstart", [(x, y)]), ("touchend", [])])
        self.observed.wait_for("^button-release 1 ", mark)
        gesture(self.phone, [("touchstart", [(x, y), (x + 40, y)]), ("touchend", [])])
        self.observed.wait_for("^button-release 3 ", mark)
        buttons = [l.split()[:2] for l in self.observed.since(mark) if l.startswith("button")]
        self.assertEqual(buttons, [["button-press", "1"], ["button-release", "1"],
                                   ["button-press", "3"], ["button-release", "3"]],
                         "no click from the drag, one of each tap")

    def test_03_media_key_reaches_the_desktop(self):
        mark = self.observed.count()
        self.phone.find_element(By.CSS_SELECTOR, "[data-key=MediaPlayPause]").click()
        self.observed.wait_for(f"^key-press {PLAY_PAUSE_KEYCODE} 0x{XF86_AUDIO_PLAY:x} ", mark)
        self.observed.wait_for(f"^key-release {PLAY_PAUSE_KEYCODE} ", mark)

    def test_04_phone_screenshot(self):
        os.makedirs(SHOTS, exist_ok=True)
        self.phone.execute_script("document.activeElement.blur()")
        # At one device pixel per CSS pixel, so the README's pictures stay small.
        self.phone.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        self.phone.save_screenshot(os.path.join(SHOTS, "web-phone.png"))
        self.phone.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.phone.save_screenshot(os.path.join(SHOTS, "web-phone-dark.png"))
        # A tablet held sideways: the touchpad on the left, the rest beside it.
        self.phone.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 1180, "height": 820, "deviceScaleFactor": 1, "mobile": True})
        self.phone.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        self.phone.save_screenshot(os.path.join(SHOTS, "web-tablet.png"))
        pad = self.phone.find_element(By.ID, "touchpad").rect
        controls = self.phone.find_element(By.ID, "controls").rect
        self.assertLess(pad["x"] + pad["width"], controls["x"], "the controls sit beside the pad")
        self.phone.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})

    def test_05_second_visit_signs_in_without_the_key(self):
        mark = len(self.errors)
        self.phone.get(ORIGIN + "/")
        self.wait_connected(self.phone)
        deadline = time.monotonic() + 5
        while not any("signed in" in l for l in self.errors[mark:]) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(any("signed in" in l for l in self.errors[mark:]), self.errors[mark:])

    def test_05b_a_pages_https_fetch_to_the_client_port_is_closed_unread(self):
        # The phone's address is trusted on the client port too, as a trusted range makes it.
        subprocess.run([SERVER, "--trust", ADDRESS], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        mark = self.observed.count()
        errors = len(self.errors)
        # Another site's page in the same browser: ours lets its scripts reach its own origin only.
        ours = self.phone.current_window_handle
        self.phone.switch_to.new_window("tab")
        self.phone.get("data:text/html,<title>elsewhere</title>")
        results = self.phone.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const tries = [];
            for (let i = 0; i < 5; i++)
              tries.push(fetch('https://%s:17769/', {mode: 'no-cors', cache: 'no-store'})
                             .then(() => 'answered', (e) => 'failed ' + e));
            Promise.all(tries).then(done);""" % ADDRESS)
        self.phone.close()
        self.phone.switch_to.window(ours)
        self.assertEqual(results, ["failed TypeError: Failed to fetch"] * 5)
        line = f"TLS handshake from {ADDRESS} on the client port: closed"
        deadline = time.monotonic() + 5
        while not any(line in l for l in self.errors[errors:]) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(any(line in l for l in self.errors[errors:]), self.errors[errors:])
        # A key from the page marks where the handshakes' effects would end: none came before it.
        self.phone.find_element(By.CSS_SELECTOR, "[data-key=Escape]").click()
        self.observed.wait_for("^key-release 9 ", mark)
        before = []
        for l in self.observed.since(mark):
            if l.startswith("key-press 9 "):
                break
            before.append(l)
        self.assertEqual(before, [])

    def test_05c_the_handhelds_ctrl_alt_and_the_pages_f5_are_one_refused_chord(self):
        # The display's own server keys off, so that a Ctrl+Alt+F5 would reach the window.
        subprocess.run(["setxkbmap", "-option", "srvrkeys:none"], check=True)
        # The handheld, trusted since the test before, holds Ctrl+Alt by key records.
        handheld = socket.create_connection((ADDRESS, 17769), timeout=5)
        banner = b""
        while len(banner) < 20:
            banner += handheld.recv(20 - len(banner))

        def key(virtual_key, up):
            handheld.sendall(struct.pack("<HHHHHH", 0, 2, virtual_key, 0, 2 if up else 0, 0))
        try:
            mark = self.observed.count()
            key(0x11, False)
            key(0x12, False)
            self.observed.wait_for("^key-press 64 ", mark)
            self.phone.find_element(By.CSS_SELECTOR, "[data-key=F5]").click()
            # The page's F5 has been carried out (refused) once its line is written.
            line = "Key 63 press dropped: Ctrl+Alt chord of the console"
            deadline = time.monotonic() + 5
            while not any(line in l for l in self.errors) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(any(line in l for l in self.errors), self.errors[-20:])
            key(0x12, True)
            key(0x11, True)
            self.observed.wait_for("^key-release 37 ", mark)
            presses = [l.split()[1] for l in self.observed.since(mark) if l.startswith("key-press")]
            self.assertEqual(presses, ["37", "64"], "F5 (71) never reaches the window")
        finally:
            handheld.close()

    def test_06_typed_text_reaches_a_qt_text_field(self):
        stop(self.observer)
        field = start([TEXT_FIELD])
        try:
            typed = Lines(field)
            typed.wait_for("^ready$")
            line = self.phone.find_element(By.ID, "line")
            line.click()
            line.send_keys("hi thre")
            # The phone's keyboard corrects the word: the PC's copy is erased back and retyped.
            self.phone.execute_script("""
                const line = document.getElementById('line');
                line.value = ' hi there';
                line.dispatchEvent(new InputEvent('input', {inputType: 'insertReplacementText'}));""")
            line.send_keys("x", Keys.BACKSPACE, "!")
            typed.wait_for("^text hi there!$", timeout=15)
            # Ctrl from the key row, then "a" on the line: Ctrl+A selects all, "z" replaces it.
            self.phone.find_element(By.CSS_SELECTOR, "[data-modifier=Control]").click()
            line.send_keys("a")
            line.send_keys("z")
            typed.wait_for("^text z$", timeout=15)
        finally:
            stop(field)

    def test_07_wrong_key_is_refused(self):
        type(self).stranger = browser(f"{self.state}/stranger")
        self.stranger.get(ORIGIN + "/#k=" + "0" * 32)
        wait_state(self.stranger, "refused")
        self.assertIsNone(self.stranger.execute_script(
            "return localStorage.getItem('tidewhisper.device')"))

    def test_08_forgotten_device_is_refused(self):
        self.wait_connected(self.phone)
        # Taken off the trusted-client list, as Forget does: the page is shut out at its next
        # message and forgets its key.
        with open(self.devices) as listed:
            kept = [g for g in listed.read().split("\n\n") if "kind=web" not in g]
        with open(self.devices, "w") as listed:
            listed.write("\n\n".join(kept))
        self.phone.find_element(By.CSS_SELECTOR, "[data-key=Escape]").click()
        wait_state(self.phone, "refused")
        self.assertIsNone(self.phone.execute_script(
            "return localStorage.getItem('tidewhisper.device')"))
        self.phone.get(ORIGIN + "/")
        wait_state(self.phone, "unpaired")

    def test_09_foreign_host_and_origin_are_refused(self):
        self.assertEqual(raw_request({"Host": f"{ADDRESS}:17770"}), 200)
        self.assertEqual(raw_request({"Host": "rebound.example:17770"}), 421)
        self.assertEqual(raw_request({"Host": f"{ADDRESS}:17770", "path": "/../../etc/passwd"}), 404)
        upgrade = {"path": "/ws", "Host": f"{ADDRESS}:17770", "Connection": "Upgrade",
                   "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        self.assertEqual(raw_request(dict(upgrade, Origin="http://rebound.example:17770")), 403)
        self.assertEqual(raw_request(dict(upgrade, Origin=ORIGIN)), 101)

    def test_10_sign_in_attempts_are_limited(self):
        why = self.stranger.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const attempt = (left) => {
              const ws = new WebSocket('ws://' + location.host + '/ws');
              ws.onmessage = (e) => {
                const m = JSON.parse(e.data);
                if (m.t === 'challenge') ws.send(JSON.stringify({t: 'signin', id: 'x', mac: '00'}));
                if (m.t === 'refused') {
                  if (m.why === 'too many attempts' || left === 0) done(m.why);
                  else attempt(left - 1);
                }
              };
            };
            attempt(6);""")
        self.assertEqual(why, "too many attempts")

    def test_11_server_ends_cleanly(self):
        stop(self.server)
        self.assertEqual(self.server.returncode, 0, "".join(self.errors[-30:]))
        self.assertFalse([l for l in self.errors if "Sanitizer" in l or "runtime error" in l])


if __name__ == "__main__":
    # The children's pipes are read until the children end, and closed by the exit.
    unittest.main(argv=sys.argv[:1], verbosity=2, warnings="ignore")
