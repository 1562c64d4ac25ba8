#!/usr/bin/env python3
"""The Debian package of this build: made by cpack, accepted by lintian, its files, owners and
modes as they must be, its desktop entry and metadata valid, and the program running from the
unpacked tree."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD = Path(os.environ["KESTO_BUILD_DIR"])
SOURCE = Path(os.environ["KESTO_SOURCE_DIR"])
CPACK = os.environ["KESTO_CPACK"]
VERSION = os.environ["KESTO_VERSION"]
APP_ID = os.environ["KESTO_APPLICATION_ID"]

EXPECTED_FILES = {
    "usr/bin/kesto-signer": 0o755,
    "usr/lib/kesto-signer/kesto-signer-app.so": 0o644,
    f"usr/share/applications/{APP_ID}.desktop": 0o644,
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg": 0o644,
    f"usr/share/metainfo/{APP_ID}.metainfo.xml": 0o644,
    "usr/share/man/man1/kesto-signer.1.gz": 0o644,
    "usr/lib/systemd/user/kesto-signer.service": 0o644,
    "usr/share/doc/kesto-signer/copyright": 0o644,
    "usr/share/doc/kesto-signer/changelog.gz": 0o644,
}

# desktop-file-validate before 0.27 predates desktop entry format 1.5.
KEYS_NEWER_THAN_VALIDATOR = (
    'value "1.5" for key "Version" in group "Desktop Entry" is not a known version',
    'file contains key "SingleMainWindow" in group "Desktop Entry", but keys extending the '
    'format should start with "X-"',
)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="kesto-package."))
        out = cls.scratch / "out"
        made = run([CPACK, "-G", "DEB", "-B", str(out), "--config",
                    str(BUILD / "CPackConfig.cmake")], cwd=BUILD)
        if made.returncode != 0:
            shutil.rmtree(cls.scratch)
            raise RuntimeError("cpack failed:\n" + made.stdout + made.stderr)
        debs = list(out.glob("*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = cls.scratch / "root"
        subprocess.run(["dpkg", "-x", str(cls.deb), str(cls.root)], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def field(self, name):
        return run(["dpkg-deb", "-f", str(self.deb), name]).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "kesto-signer")
        self.assertEqual(self.field("Version"), VERSION)
        depends = [d.strip().split()[0] for d in self.field("Depends").split(",")]
        # Computed from the linked libraries, plus the platform plugin they cannot show.
        for needed in ("libc6", "libqt6widgets6", "libsecret-1-0", "libcurl4", "qt6-qpa-plugins"):
            self.assertIn(needed, depends)
        self.assertFalse([d for d in depends if d.startswith(("libasan", "libubsan"))])

    def test_lintian_has_no_errors_and_every_warning_is_justified(self):
        checked = run(["lintian", "--tag-display-limit", "0", "--fail-on", "error",
                       str(self.deb)])
        report = checked.stdout + checked.stderr
        self.assertEqual(checked.returncode, 0, report)
        self.assertNotRegex(report, r"(?m)^E: ")
        warnings = set(re.findall(r"(?m)^W: kesto-signer\S*: (\S+)", report))
        readme = (SOURCE / "README.md").read_text()
        unexplained = [tag for tag in warnings if f"`{tag}`" not in readme]
        self.assertEqual(unexplained, [], "lintian warnings not justified in README.md:\n" + report)

    def test_contents_owned_by_root_with_standard_modes(self):
        listing = run(["dpkg-deb", "--contents", str(self.deb)]).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _day, _time, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            name = name.removeprefix("./")
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", line)
            else:
                files[name] = mode
        self.assertEqual(sorted(files), sorted(EXPECTED_FILES))
        for name, mode in EXPECTED_FILES.items():
            on_disk = (self.root / name).stat().st_mode & 0o7777
            self.assertEqual(on_disk, mode, name)
            self.assertEqual(files[name], "-rwxr-xr-x" if mode == 0o755 else "-rw-r--r--", name)

    def test_desktop_entry_is_valid_and_names_installed_pieces(self):
        entry = self.root / f"usr/share/applications/{APP_ID}.desktop"
        checked = run(["desktop-file-validate", str(entry)])
        messages = [m.split(": ", 2)[2] for m in checked.stdout.splitlines() if ": " in m]
        old_validator = run(["desktop-file-validate", "--version"]).returncode != 0
        if old_validator:
            messages = [m for m in messages if m not in KEYS_NEWER_THAN_VALIDATOR]
        self.assertEqual(messages, [], checked.stdout)

        keys = dict(line.split("=", 1) for line in entry.read_text().splitlines() if "=" in line)
        self.assertTrue((self.root / "usr/bin" / keys["Exec"].split()[0]).is_file())
        self.assertTrue(
            (self.root / f"usr/share/icons/hicolor/scalable/apps/{keys['Icon']}.svg").is_file())
        self.assertEqual(keys["SingleMainWindow"], "true")
        self.assertIn("Comment[ru]", keys)

    def test_metainfo_is_valid_and_carries_this_release(self):
        # The tree, so that the launchable desktop entry must be there too.
        checked = run(["appstreamcli", "validate-tree", "--no-net", "--no-color", str(self.root)])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        text = (self.root / f"usr/share/metainfo/{APP_ID}.metainfo.xml").read_text()
        self.assertIn(f'<release version="{VERSION}"', text)

    def installed(self, *arguments, stdin="", **extra_env):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("LD_", "KESTO_"))}
        env.update(PATH="/usr/bin:/bin", LC_ALL="C.UTF-8", **extra_env)
        return run([str(self.root / "usr/bin/kesto-signer"), *arguments], input=stdin, env=env,
                   cwd=self.scratch, timeout=120)

    def test_installed_help_and_version(self):
        shown = self.installed("--help")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        for command in ("connect", "status", "run", "logout", "doctor"):
            self.assertIn(command, shown.stdout)
        version = self.installed("--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertIn(VERSION, version.stdout)

    def test_installed_doctor_finds_its_worker(self):
        # The CSP checks run the worker from /proc/self/exe. The executable names no path of
        # the build (no run path, no baked-in worker), and nothing of the build is on PATH, so
        # the worker that loads the CSP here is the unpacked one. The service is refused on
        # purpose, so doctor reports an error and answers 1.
        executable = (self.root / "usr/bin/kesto-signer").read_bytes()
        self.assertNotIn(str(BUILD).encode(), executable)
        done = self.installed("doctor", "--json",
                              KESTO_CSP_LIBRARY=os.environ["SOFTCSP_LIBRARY"],
                              SOFTCSP_STORE=os.environ["SOFTCSP_STORE"],
                              KESTO_SERVICE_ORIGIN="https://127.0.0.1:9")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        checks = json.loads(done.stdout)["checks"]
        states = {check["check"]: check["state"] for check in checks}
        self.assertEqual(states["csp.load"], "ok", done.stdout)
        self.assertIn("certificate", states)
        self.assertEqual(states["service.reachable"], "failed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
