"""kesto-signer runs as the worker for every CSP operation and must start without Qt: neither its
own dynamic section nor any library the loader maps for it may name Qt. The application module,
the other side of the split, does, which shows that the check sees Qt where it is."""

import os
import re
import subprocess
import unittest

SIGNER = os.environ["KESTO_SIGNER"]
MODULE = os.environ["KESTO_APPLICATION_MODULE"]
QT = re.compile(r"^libQt\d")
ENV = dict(os.environ, LC_ALL="C")


def needed(path):
    """The NEEDED entries of the file's dynamic section."""
    output = subprocess.run(["readelf", "--dynamic", "--wide", path], check=True,
                            capture_output=True, text=True, env=ENV).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", output)


def mapped(path):
    """Every library the dynamic loader maps for the file, those needed by others included."""
    output = subprocess.run(["ldd", path], check=True, capture_output=True, text=True,
                            env=ENV).stdout
    return [line.split()[0] for line in output.splitlines() if line.strip()]


def qt(names):
    return [name for name in names if QT.match(os.path.basename(name))]


class ExecutableWithoutQtTest(unittest.TestCase):
    def test_the_executable_links_no_qt(self):
        direct = needed(SIGNER)
        self.assertIn("libc.so.6", direct)
        self.assertEqual(qt(direct), [], f"kesto-signer needs {direct}")
        self.assertEqual(qt(mapped(SIGNER)), [])

    def test_the_module_does(self):
        self.assertNotEqual(qt(needed(MODULE)), [])
        self.assertNotEqual(qt(mapped(MODULE)), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
