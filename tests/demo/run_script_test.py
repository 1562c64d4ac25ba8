#!/usr/bin/env python3
"""scripts/run.sh as a newcomer on a machine without a display runs it: it says it runs in the
terminal, a session typed through the terminal front-end pairs with the demo's phone, SMS code,
certificate and PIN, the demo documents come back signed and verified, and Ctrl+C leaves no
process of the demo behind.

Exits 77 (skipped) when the soft CSP cannot be installed without a password (not root and no
password-less sudo).
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
repository = os.path.normpath(os.path.join(here, "..", ".."))
sys.path.insert(0, os.path.join(repository, "tests", "support"))
sys.path.insert(0, os.path.join(repository, "tests", "cli"))

from devservice import Client  # noqa: E402
from terminal_session import TerminalSession  # noqa: E402

SKIPPED = 77
PHONE = "9991234567"


def processes_of_demo(marker):
    """Processes whose environment carries the demo's own folder: everything run.sh started."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                        found.append((int(entry), cmdline.read().replace(b"\0", b" ").decode()))
        except OSError:  # ended meanwhile, or not ours to read
            pass
    return found


def main():
    if os.geteuid() != 0 and subprocess.run(["sudo", "-n", "true"]).returncode != 0:
        print("skipped: installing the soft CSP needs root or password-less sudo")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="kesto-run-script.") as demo_dir:
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                      "XDG_RUNTIME_DIR")}
        environment.update(KESTO_DEMO_DIR=demo_dir, LANG="C.UTF-8")
        marker = f"KESTO_DEMO_DIR={demo_dir}".encode()

        session = TerminalSession(["bash", os.path.join(repository, "scripts", "run.sh")],
                                  environment, timeout=60)
        try:
            # What the newcomer is told to type, and where the page is.
            sms_code = session.expect(r"Код из СМС:\s+(\d{6})", timeout=1800).group(1)
            pin = session.expect(r"PIN-код:\s+(\S+)").group(1)
            documents = int(session.expect(r"пришлёт компьютеру (\d+) демонстрац").group(1))
            origin = session.expect(r"Веб-страница сервиса: (https://127\.0\.0\.1:\d+)/").group(1)
            ca_file = session.expect(r"собственный УЦ демонстрации \((.+?)\)").group(1)
            session.expect("Дисплея нет")

            session.expect("Номер телефона: ")
            session.send(PHONE + "\r")
            session.expect("Код из СМС")
            session.line(sms_code)
            session.expect(r"1\) .+ — действует до")
            session.line("1")
            session.expect("PIN токена: ")
            session.line(pin)
            session.expect(r"Запускать после входа в систему\? \[д/Н\] ")
            session.line("н")

            # The agent in the terminal signs what the service queued at pairing.
            service = Client(origin, ca_file)
            deadline = time.monotonic() + 180
            while True:
                _, summary = service.request("GET", "/dev/summary")
                jobs = summary.get("jobs", [])
                if len(jobs) == documents and all(job["state"] == "delivered" for job in jobs):
                    break
                if time.monotonic() > deadline:
                    raise AssertionError(f"not all delivered: {summary}\n{session.output[-3000:]}")
                session.pump(0.5)
            assert all(job.get("verified") for job in summary["jobs"]), summary
            assert len(summary["devices"]) == 1, summary
            assert all(job["name"].startswith("Демонстрационный документ")
                       for job in summary["jobs"]), summary
            typed_after = session.output.index("PIN токена: ")
            assert pin not in session.output[typed_after:], "the PIN was echoed"

            running = processes_of_demo(marker)
            assert any("kesto-devservice" in command for _, command in running), running
            assert any(" run" in command for _, command in running), running
        except BaseException:
            os.killpg(session.process.pid, signal.SIGKILL)
            raise

        os.killpg(session.process.pid, signal.SIGINT)  # what Ctrl+C sends
        status = session.wait(60)
        assert "Демонстрация остановлена." in session.output, session.output[-2000:]
        assert status == 130, f"run.sh ended with {status}"
        deadline = time.monotonic() + 15
        while processes_of_demo(marker) and time.monotonic() < deadline:
            time.sleep(0.2)
        left = processes_of_demo(marker)
        assert not left, f"still running after Ctrl+C: {left}"
    print("run.sh: terminal front-end reached, paired, demo documents signed and verified, "
          "nothing left running")
    return 0


if __name__ == "__main__":
    sys.exit(main())
