"""The macOS twin of executable_without_qt_test: kesto-signer, started as the worker for every CSP
operation, names no Qt framework among the libraries it links (otool -L), and neither it nor
anything it links pulls one in when it starts as the worker (the images dyld loads). The
application's library in the bundle does link Qt, which shows that the check sees Qt where it
is."""

import os
import re
import subprocess
import unittest

SIGNER = os.environ["KESTO_SIGNER"]
MODULE = os.environ["KESTO_APPLICATION_MODULE"]
QT = re.compile(r"(^|/)(Qt\w*\.framework/|libQt\d)")


def linked(path):
    """The libraries the file's load commands name (otool -L), without its own install name."""
    output = subprocess.run(["otool", "-L", path], check=True, capture_output=True,
                            text=True).stdout
    names = [re.sub(r" \(compatibility.*$", "", line.strip())
             for line in output.splitlines()[1:] if not line.endswith(":")]
    own = subprocess.run(["otool", "-D", path], check=True, capture_output=True,
                         text=True).stdout.splitlines()[1:]
    return [name for name in names if name not in own]


def loaded_by_worker():
    """Every image dyld loads for kesto-signer --crypto, given an empty request."""
    result = subprocess.run([SIGNER, "--crypto"], input=b"", capture_output=True, timeout=60,
                            env=dict(os.environ, DYLD_PRINT_LIBRARIES="1"))
    return re.findall(r"^dyld\[\d+\]: (.+)$", result.stderr.decode(errors="replace"),
                      re.MULTILINE)


def qt(names):
    return [name for name in names if QT.search(name)]


class ExecutableWithoutQtMacTest(unittest.TestCase):
    def test_the_executable_links_no_qt(self):
        direct = linked(SIGNER)
        self.assertTrue(any(name.startswith("/usr/lib/libSystem") for name in direct), direct)
        self.assertEqual(qt(direct), [], f"kesto-signer links {direct}")
        images = loaded_by_worker()
        self.assertNotEqual(images, [], "dyld printed no image")
        self.assertEqual(qt(images), [])
        self.assertEqual([image for image in images if image.endswith(os.path.basename(MODULE))],
                         [])

    def test_the_application_library_does(self):
        self.assertNotEqual(qt(linked(MODULE)), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
