"""The systemd user unit keeps the sandbox options that hold for a user manager, as
systemd-analyze rates them."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

UNIT = os.path.join(os.environ["KESTO_SOURCE_DIR"], "packaging", "kesto-signer.service")

# Options that need no namespace: a user manager can apply them and the CSP stays root's.
REQUIRED = [
    "NoNewPrivileges", "LockPersonality", "RestrictRealtime", "RestrictSUIDSGID",
    "RestrictNamespaces_user", "KeyringMode", "SystemCallArchitectures",
    "SystemCallFilter_debug", "SystemCallFilter_mount", "SystemCallFilter_module",
    "RestrictAddressFamilies_AF_PACKET",
]
# A namespace would show the CSP library as owned by nobody; the unit must not ask for one.
FORBIDDEN_LINES = ["PrivateUsers=", "ProtectSystem=", "ProtectHome=", "PrivateTmp=",
                   "PrivateDevices=", "MemoryDenyWriteExecute="]


@unittest.skipUnless(shutil.which("systemd-analyze"), "no systemd-analyze")
class UnitHardeningTest(unittest.TestCase):
    def analyse(self, form):
        folder = tempfile.mkdtemp(prefix="kesto-unit-test.")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        shutil.copy(UNIT, folder)
        return subprocess.run(
            ["systemd-analyze", "security", "--offline=yes", "--no-pager", form,
             "kesto-signer.service"],
            cwd=folder, capture_output=True, text=True, timeout=60, check=False).stdout

    def test_options_and_rating(self):
        items = {item["json_field"]: item for item in json.loads(self.analyse("--json=short"))}
        for field in REQUIRED:
            with self.subTest(option=field):
                self.assertTrue(items[field]["set"], items[field])
        with open(UNIT) as unit:
            lines = [line.strip() for line in unit if not line.startswith("#")]
        self.assertIn("KillMode=mixed", lines)
        for option in FORBIDDEN_LINES:
            self.assertFalse([line for line in lines if line.startswith(option)], option)
        rating = self.analyse("--json=off").rsplit("Overall exposure level for", 1)[1]
        exposure = float(rating.split(":")[1].split()[0])
        self.assertLessEqual(exposure, 6.5, rating)


if __name__ == "__main__":
    unittest.main(verbosity=2)
