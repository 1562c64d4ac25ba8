"""A small client of the W3C WebDriver protocol for Debian's chromium-driver, over urllib."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# What headless Chromium needs as root, in a container, with nothing fetched from outside.
CHROMIUM_ARGUMENTS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1200,1600",
]


class WebDriverError(RuntimeError):
    pass


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def chromium_binary():
    # Debian's /usr/bin/chromium is a wrapper script; the driver wants the browser itself.
    for path in ("/usr/lib/chromium/chromium", shutil.which("chromium") or ""):
        if path and os.access(path, os.X_OK):
            return path
    raise WebDriverError("chromium is not installed (scripts/install-deps.sh installs it)")


class Browser:
    """One chromedriver process with one headless Chromium session; a context manager."""

    def __init__(self, profile_dir, download_dir):
        driver = shutil.which("chromedriver")
        if driver is None:
            raise WebDriverError("chromedriver is not installed (package chromium-driver)")
        self.port = free_port()
        self.log = open(os.path.join(profile_dir, "chromedriver.log"), "wb")
        # A group of its own, so that the browser's helpers end with the driver.
        self.driver = subprocess.Popen(
            [driver, f"--port={self.port}"], stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        try:
            self._wait_for_driver()
            capabilities = {
                "browserName": "chrome",
                "acceptInsecureCerts": True,  # the service's own CA is not in the browser
                "goog:chromeOptions": {
                    "binary": chromium_binary(),
                    "args": CHROMIUM_ARGUMENTS + [f"--user-data-dir={profile_dir}/profile"],
                    "prefs": {
                        "download.default_directory": download_dir,
                        "download.prompt_for_download": False,
                    },
                },
            }
            reply = self._call("POST", "/session",
                               {"capabilities": {"alwaysMatch": capabilities}})
            self.session = reply["sessionId"]
            self.command("POST", "/goog/cdp/execute", {
                "cmd": "Browser.setDownloadBehavior",
                "params": {"behavior": "allow", "downloadPath": download_dir}})
        except BaseException:
            self.close()
            raise

    def _wait_for_driver(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if self._call("GET", "/status").get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            if self.driver.poll() is not None:
                raise WebDriverError("chromedriver ended at start")
            time.sleep(0.1)
        raise WebDriverError("chromedriver did not start")

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=120) as response:
                return json.load(response).get("value")
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {error.code} {detail}") from None

    def command(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    def open(self, url):
        self.command("POST", "/url", {"url": url})

    def find_all(self, css):
        found = self.command("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, each[ELEMENT]) for each in found]

    def find(self, css):
        found = self.find_all(css)
        if not found:
            raise WebDriverError(f"no element {css}")
        return found[0]

    def script(self, source, *arguments):
        return self.command("POST", "/execute/sync", {"script": source, "args": list(arguments)})

    def close(self):
        if self.session is not None:
            try:
                self._call("DELETE", f"/session/{self.session}")
            except (OSError, WebDriverError):
                pass
            self.session = None
        if self.driver.poll() is None:
            os.killpg(self.driver.pid, signal.SIGTERM)
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, signal.SIGKILL)
                self.driver.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


class Element:
    def __init__(self, browser, identifier):
        self.browser = browser
        self.id = identifier

    def _path(self, suffix):
        return f"/element/{self.id}{suffix}"

    @property
    def text(self):
        return self.browser.command("GET", self._path("/text"))

    def attribute(self, name):
        return self.browser.command("GET", self._path(f"/attribute/{name}"))

    def click(self):
        self.browser.command("POST", self._path("/click"), {})

    def type(self, text):
        self.browser.command("POST", self._path("/value"), {"text": text})

    def find_all(self, css):
        found = self.browser.command("POST", self._path("/elements"),
                                     {"using": "css selector", "value": css})
        return [Element(self.browser, each[ELEMENT]) for each in found]


def wait_until(what, condition, timeout=90, interval=0.25):
    """Calls condition until it returns something true; returns that, or fails naming `what`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            result = condition()
            if result:
                return result
        except WebDriverError as error:  # an entry replaced while it was read
            last_error = error
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}" +
                         (f" (last error: {last_error})" if last_error else ""))
