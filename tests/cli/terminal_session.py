"""A command run on a pseudo-terminal, driven as a user would: wait for text, type, read."""

import codecs
import os
import fcntl
import re
import select
import signal
import subprocess
import termios
import time


def _take_terminal():
    """In the child: the pseudo-terminal becomes its controlling terminal, as a login's does."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class TerminalSession:
    def __init__(self, argv, env, timeout=30, controlling=False):
        """`controlling`: the terminal is the command's controlling one (/dev/tty, job control);
        otherwise the command has no controlling terminal at all."""
        self.master, slave = os.openpty()
        self.process = subprocess.Popen(
            argv, stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True,
            close_fds=True, preexec_fn=_take_terminal if controlling else None)
        os.close(slave)
        self.output = ""
        # A character split between two reads is decoded whole, not as two replacement marks.
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self.timeout = timeout
        self._seen = 0

    def _read(self, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.master], [], [], min(left, 0.2))
            if ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:  # the other end closed
                    return False
                if not data:
                    return False
                self.output += self._decoder.decode(data)
                return True
            if self.process.poll() is not None:
                # Drain what the command wrote before it ended.
                ready, _, _ = select.select([self.master], [], [], 0.1)
                if not ready:
                    return False

    def expect(self, pattern, timeout=None):
        """Waits for the pattern after what earlier expects consumed; returns the match."""
        deadline = time.monotonic() + (timeout or self.timeout)
        regex = re.compile(pattern)
        while True:
            match = regex.search(self.output, self._seen)
            if match:
                self._seen = match.end()
                return match
            if not self._read(deadline):
                raise AssertionError(
                    f"no {pattern!r} in the output:\n{self.output[self._seen - 200 if self._seen > 200 else 0:]}")

    def pump(self, seconds):
        """Reads what the command writes for a while, so that its terminal never fills up."""
        deadline = time.monotonic() + seconds
        while self._read(deadline):
            pass

    def send(self, text):
        os.write(self.master, text.encode("utf-8"))

    def line(self, text):
        self.send(text + "\r")

    def signal(self, number=signal.SIGTERM):
        self.process.send_signal(number)

    def wait(self, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while self.process.poll() is None and time.monotonic() < deadline:
            self._read(min(deadline, time.monotonic() + 0.2))
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the command did not end:\n{self.output}")
        while self._read(time.monotonic() + 0.1):
            pass
        os.close(self.master)
        return self.process.returncode


def run(argv, env, timeout=60):
    """Runs a command on a terminal to its end; returns (status, output)."""
    session = TerminalSession(argv, env, timeout)
    status = session.wait(timeout)
    return status, session.output
