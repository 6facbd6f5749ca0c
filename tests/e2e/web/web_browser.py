"""What the web door's end-to-end tests share: headless Chromium as a phone, and the lines of a
child process gathered on a thread of their own."""
import os
import re
import shutil
import subprocess
import sys
import threading
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys  # noqa: F401 (for the tests)
except ImportError:
    print("web tests: python3-selenium is not installed; skipped", file=sys.stderr)
    sys.exit(77)
if not (os.path.exists("/usr/bin/chromedriver") and shutil.which("chromium")):
    print("web tests: chromium and chromium-driver are not installed; skipped", file=sys.stderr)
    sys.exit(77)


class Lines:
    """The lines a child writes, gathered on a thread of their own."""

    def __init__(self, process):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.thread.start()

    def _read(self, process):
        for line in process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def since(self, start):
        with self.lock:
            return self.lines[start:]

    def count(self):
        with self.lock:
            return len(self.lines)

    def wait_for(self, pattern, start=0, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.since(start):
                if re.search(pattern, line):
                    return line
            time.sleep(0.05)
        raise AssertionError(f"no line matching {pattern!r}; saw {self.since(start)[-20:]}")


def start(args, env=None):
    """Starts a child; its stdout is left to read, its stderr is gathered into `.errors` (a
    child must never block on a full pipe)."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env)
    process.errors = []
    threading.Thread(target=lambda: process.errors.extend(process.stderr), daemon=True).start()
    return process


def stop(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def browser(profile, secure_origin=None):
    """A phone's browser. The page is not a secure context on a LAN address unless
    `secure_origin` names its origin, which the browser is then told to treat as secure."""
    options = webdriver.ChromeOptions()
    flags = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", f"--user-data-dir={profile}",
             "--autoplay-policy=no-user-gesture-required"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to start as root
    if secure_origin:
        flags.append(f"--unsafely-treat-insecure-origin-as-secure={secure_origin}")
    for flag in flags:
        options.add_argument(flag)
    options.add_experimental_option("mobileEmulation", {
        "deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 3.0, "touch": True},
        "userAgent": "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 "
                     "(KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36"})
    # The page's console (a module that failed to load, a script error) for a failure's report.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait_state(driver, wanted, timeout=60):
    deadline = time.monotonic() + timeout
    state = None
    while time.monotonic() < deadline:
        state = driver.execute_script("return document.body.dataset.state")
        if state == wanted:
            return
        time.sleep(0.1)
    text = driver.execute_script("return document.getElementById('state').textContent")
    try:
        console = "\n".join(entry["message"] for entry in driver.get_log("browser"))
    except Exception as error:  # the report must not hide the failure itself
        console = f"(no console: {error})"
    raise AssertionError(f"page state {state!r} ({text!r}), wanted {wanted!r}; "
                         f"the page's console:\n{console}")


def touch(driver, kind, points):
    driver.execute_cdp_cmd("Input.dispatchTouchEvent", {
        "type": kind, "touchPoints": [{"x": x, "y": y, "id": i} for i, (x, y) in enumerate(points)]})
