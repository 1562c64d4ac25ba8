"""The executable loads the application module only when the module and every folder on its way
are trusted; a refused module still leaves the worker working."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

SIGNER = os.environ["KESTO_SIGNER"]
MODULE = os.environ["KESTO_APPLICATION_MODULE"]
NOBODY = 65534


class ApplicationModuleTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kesto-module-test.")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.signer = os.path.join(self.folder, "kesto-signer")
        self.module = os.path.join(self.folder, os.path.basename(MODULE))
        shutil.copy(SIGNER, self.signer)
        shutil.copy(MODULE, self.module)

    def version(self, signer=None):
        result = subprocess.run([signer or self.signer, "--version"], capture_output=True,
                                text=True, timeout=60, env=dict(os.environ, LANG="C.UTF-8"))
        return result.returncode, result.stdout + result.stderr

    def assert_worker_starts(self, signer=None):
        result = subprocess.run([signer or self.signer, "--crypto"], input='{"action":"none"}',
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(json.loads(result.stdout), {"ok": False, "code": "REQUEST_FORMAT"})

    def test_refusals_say_why_and_leave_the_worker(self):
        def writable_module():
            os.chmod(self.module, 0o646)
            return self.signer

        def open_folder():
            folder = os.path.join(self.folder, "open")
            os.mkdir(folder)
            os.chmod(folder, 0o777)
            for path in (self.signer, self.module):
                shutil.copy(path, folder)
            return os.path.join(folder, "kesto-signer")

        def missing_module():
            os.remove(self.module)
            return self.signer

        cases = [
            ("module writable by others", writable_module,
             "закрыт для записи группе и остальным"),
            ("folder writable by others", open_folder, "/open должна принадлежать"),
            ("module that cannot be opened", missing_module, "не открывается: файла нет"),
        ]
        for name, prepare, text in cases:
            with self.subTest(case=name):
                self.setUp()
                signer = prepare()
                status, output = self.version(signer)
                self.assertEqual(status, 1, output)
                self.assertIn("модуль программы", output)
                self.assertIn(text, output)
                self.assert_worker_starts(signer)

    def test_mode_and_owner(self):
        own = os.getuid()
        cases = [
            ("closed to others", 0o644, own, 0, "kesto-signer "),
            ("read-only", 0o444, own, 0, "kesto-signer "),
            ("writable by the group", 0o664, own, 1, "модуль программы"),
            ("writable by others", 0o646, own, 1, "модуль программы"),
        ]
        if own == 0:
            cases.append(("owned by another user", 0o644, NOBODY, 1, "модуль программы"))
        for name, mode, owner, status, text in cases:
            with self.subTest(case=name):
                os.chmod(self.module, mode)
                if owner != own:
                    os.chown(self.module, owner, -1)
                try:
                    got, output = self.version()
                finally:
                    if owner != own:
                        os.chown(self.module, own, -1)
                self.assertEqual(got, status, output)
                self.assertIn(text, output)

    @unittest.skipUnless(os.getuid() == 0, "needs root to give the files away")
    def test_a_module_of_the_executables_owner(self):
        os.chown(self.module, NOBODY, -1)
        os.chown(self.signer, NOBODY, -1)
        os.chmod(self.module, 0o644)
        status, output = self.version()
        self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
