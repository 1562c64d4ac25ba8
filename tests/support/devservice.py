"""kesto-devservice as a child process, reached over HTTPS that trusts only its own CA."""

import json
import os
import random
import re
import signal
import ssl
import subprocess
import time
import urllib.error
import urllib.request


def read_banner(path, process, timeout=60):
    """Waits for the service's first two lines in its log; returns (origin, CA file)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as log:
            text = log.read()
        ca_file = re.search(r"CA certificate (.+)", text)
        origin = re.search(r"listening on (https://127\.0\.0\.1:[0-9]+)", text)
        if ca_file and origin:
            return origin.group(1), ca_file.group(1).strip()
        if process.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("kesto-devservice did not start: " + text)


class Client:
    """JSON over HTTPS to a development service."""

    def __init__(self, origin, ca_file):
        self.origin = origin
        self.context = ssl.create_default_context(cafile=ca_file)

    def request(self, method, path, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            self.origin + path, data=data, method=method,
            headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(request, context=self.context, timeout=30) as response:
                return response.status, json.load(response)
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"{}")

    def pairing_code(self):
        """Signs a fresh account in through the protocol and returns a pairing code."""
        national = "9" + "".join(random.choice("0123456789") for _ in range(9))
        status, challenge = self.request("POST", "/api/kesto-id/auth",
                                         {"action": "request_login", "phone": "7" + national})
        assert status == 200, challenge
        status, sms = self.request("GET", f"/dev/sms?phone=7{national}")
        assert status == 200, sms
        status, identity = self.request("POST", "/api/kesto-id/auth", {
            "action": "verify_login", "challengeId": challenge["challengeId"],
            "code": sms["code"]})
        assert status == 200, identity
        status, code = self.request("POST", "/api/remote-signing", {
            "action": "pair_code", "login": identity["login"],
            "password": identity["credential"]})
        assert status == 200, code
        return code["code"]


class Service(Client):
    """The service started on a free port, its output in DIRECTORY/devservice.log; a context
    manager that stops it."""

    def __init__(self, executable, directory, arguments=()):
        self.log_path = os.path.join(directory, "devservice.log")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [executable, "--port", "0", "--tls-dir", os.path.join(directory, "tls"),
                 *arguments], stdout=log, stderr=subprocess.STDOUT)
        try:
            origin, self.ca_file = read_banner(self.log_path, self.process)
        except BaseException:
            self.stop()
            raise
        super().__init__(origin, self.ca_file)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.stop()
