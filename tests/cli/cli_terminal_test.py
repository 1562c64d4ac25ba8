"""kesto-signer's subcommands on a pseudo-terminal against the development service, the soft
CSP and the Secret Service of scripts/with-test-services.sh."""

import base64
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(__file__))
from terminal_session import TerminalSession, run  # noqa: E402

SIGNER = os.environ["KESTO_SIGNER"]
DEVSERVICE = os.environ["KESTO_DEVSERVICE"]
SOFTCSP = os.environ["SOFTCSP_LIBRARY"]
FIXTURES = os.environ["SOFTCSP_FIXTURES"]
SERVICES_SCRIPT = os.environ["KESTO_TEST_SERVICES_SCRIPT"]
PIN = "12345678"


class DevService:
    def __init__(self, directory):
        self.process = subprocess.Popen(
            [DEVSERVICE, "--port", "0", "--tls-dir", os.path.join(directory, "tls")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.ca = re.search(r"CA certificate (.+)", self.process.stdout.readline()).group(1)
        self.origin = re.search(r"listening on (\S+)", self.process.stdout.readline()).group(1)
        self.context = ssl.create_default_context(cafile=self.ca)

    def control(self, method, path, body=None):
        request = urllib.request.Request(
            self.origin + path, method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=self.context, timeout=10) as reply:
            text = reply.read()
            return json.loads(text) if text else {}

    def device_of(self, phone):
        devices = self.control("GET", "/dev/summary")["devices"]
        return next(d for d in devices if d["phone"] == phone and d["state"] == "active")

    def stop(self):
        self.process.terminate()
        self.process.wait()


class ServiceCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kesto-cli-test.")
        cls.service = DevService(cls.scratch)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def environment(self, **changes):
        """A user of their own: support folder, config folder and secret-store item."""
        home = tempfile.mkdtemp(dir=self.scratch)
        env = dict(os.environ)
        env.update({
            "KESTO_SERVICE_ORIGIN": self.service.origin,
            "KESTO_CA_FILE": self.service.ca,
            "KESTO_CSP_LIBRARY": SOFTCSP,
            "SOFTCSP_STORE": os.path.join(FIXTURES, "single-256"),
            "KESTO_APP_ID": "ru.kesto.signer.clitest." + uuid.uuid4().hex[:12],
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "LANG": "C.UTF-8",
        })
        env.update(changes)
        return env

    def pair(self, env, phone, expect_status=0):
        """`connect` typed through as a user would; returns the session's output."""
        session = TerminalSession([SIGNER, "connect"], env)
        session.expect("Шаг 1 из 5")
        session.expect("Номер телефона: ")
        session.send(phone[1:4])
        session.expect(re.escape(f"+7 ({phone[1:4]}) ___-__-__"))
        session.send(phone[4:] + "\r")
        session.expect(re.escape(f"+7 ({phone[1:4]}) {phone[4:7]}-{phone[7:9]}-{phone[9:]}"))
        session.expect("Код из СМС")
        code = self.service.control("GET", f"/dev/sms?phone={phone}")["code"]
        session.line(code)
        session.expect("Шаг 3 из 5")
        session.expect(r"1\) .+ — действует до \d\d\.\d\d\.\d{4}")
        session.line("1")
        session.expect("Шаг 4 из 5")
        session.expect("PIN токена: ")
        session.line(PIN)
        session.expect(r"Запускать после входа в систему\? \[д/Н\] ")
        session.line("н")
        status = session.wait(60)
        self.assertEqual(status, expect_status, session.output)
        self.assertNotIn(PIN, session.output)
        return session.output

    def status_json(self, env):
        status, output = run([SIGNER, "status", "--json"], env)
        return status, json.loads(output[output.index("{"):])


class TerminalTest(ServiceCase):
    def history_json(self, env):
        status, output = run([SIGNER, "history", "--json"], env)
        self.assertEqual(status, 0, output)
        return json.loads(output[output.index("["):])

    def test_help_and_usage(self):
        env = self.environment()
        status, output = run([SIGNER, "--help"], env)
        self.assertEqual(status, 0)
        for command in ("connect", "status", "run", "logout", "doctor", "history"):
            self.assertIn(command, output)
        for argv, expected in [
            (["status", "--help"], 0),
            (["doctor", "--help"], 0),
            (["help", "logout"], 0),
            (["status", "--yes"], 2),
            (["logout", "extra"], 2),
            (["conect"], 2),
        ]:
            with self.subTest(argv=argv):
                status, output = run([SIGNER] + argv, env)
                self.assertEqual(status, expected, output)
                if expected == 2:
                    self.assertIn("Подробнее: kesto-signer", output)

    def test_pairs_signs_and_logs_out_through_the_terminal(self):
        env = self.environment()
        phone = "79990001122"
        status, view = self.status_json(env)
        self.assertEqual((status, view["state"]), (1, "none"))

        output = self.pair(env, phone)
        self.assertIn("Компьютер подключён к KESTO", output)
        device = self.service.device_of(phone)

        status, view = self.status_json(env)
        self.assertEqual((status, view["state"]), (0, "active"), view)
        self.assertEqual(view["account"], "+7 (***) ***-**-22")
        self.assertEqual(view["journalBacklog"], 0)

        # A core limit of its own, so that a zero seen below is the program's doing.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        agent = TerminalSession([SIGNER, "run"], env)
        resource.setrlimit(resource.RLIMIT_CORE, (soft, hard))
        agent.expect(r"Остановить: Ctrl\+C")
        marker = "secret-document-" + uuid.uuid4().hex
        document = base64.b64encode(f"<doc>{marker}</doc>".encode()).decode()
        job = self.service.control("POST", "/dev/jobs",
                                   {"deviceId": device["id"], "document": document})
        short = job["id"][:8]
        agent.expect(f"задание {short}: получено")
        agent.expect(f"задание {short}: подписано")
        agent.expect(f"задание {short}: результат передан в KESTO")
        delivered = self.service.control("GET", f"/dev/jobs/{job['id']}")
        self.assertTrue(delivered["verified"], delivered)

        # The application process, like the worker, runs with core files off.
        with open(f"/proc/{agent.process.pid}/limits") as limits:
            core = next(line for line in limits if line.startswith("Max core file size"))
        self.assertEqual(core.split()[4:6], ["0", "0"], core)

        # status works beside the running agent, which holds the lock.
        status, view = self.status_json(env)
        self.assertEqual(view["state"], "active")
        status, output = run([SIGNER, "logout", "--yes"], env)
        self.assertEqual(status, 1)
        self.assertIn("уже запущен", output)

        started = time.monotonic()
        agent.signal(signal.SIGTERM)
        status = agent.wait(10)
        print(f"run ended {time.monotonic() - started:.3f} s after SIGTERM", file=sys.stderr)
        self.assertEqual(status, 0, agent.output)
        self.assertIn("подписание остановлено", agent.output)
        for secret in (PIN, marker, document):
            self.assertNotIn(secret, agent.output)

        # What this computer signed, with the digest the service shows.
        signed = self.history_json(env)
        self.assertEqual([entry["jobId"] for entry in signed], [job["id"]])
        sent = base64.b64decode(document)
        self.assertEqual(signed[0]["sha256"], hashlib.sha256(sent).hexdigest())
        self.assertEqual(signed[0]["size"], len(sent))
        self.assertEqual((signed[0]["outcome"], signed[0]["documentKind"]), ("signed", "doc"))
        self.assertIsNotNone(signed[0]["deliveredAt"])
        _, text = run([SIGNER, "history"], env)
        self.assertIn("подписано  doc", text)
        for secret in (PIN, marker, document, phone):
            self.assertNotIn(secret, json.dumps(signed) + text)

        self.service.control("POST", f"/dev/devices/{device['id']}/pause", {"paused": True})
        status, view = self.status_json(env)
        self.assertEqual((status, view["state"]), (1, "paused"), view)
        self.assertEqual(view["pauseReason"], "SIGNING_PAUSED")

        _, doctor = run([SIGNER, "doctor"], env)
        for secret in (PIN, phone, phone[1:]):
            self.assertNotIn(secret, doctor)
        self.assertIn("+7 (***) ***-**-22", doctor)

        session = TerminalSession([SIGNER, "logout"], env)
        session.expect(r"Отключить этот компьютер от KESTO\? \[д/Н\] ")
        session.line("д")
        session.expect("Вы вышли из аккаунта. Фоновое подписание остановлено.")
        self.assertEqual(session.wait(), 0, session.output)
        status, view = self.status_json(env)
        self.assertEqual((status, view["state"]), (1, "none"))
        states = [d["state"] for d in self.service.control("GET", "/dev/summary")["devices"]
                  if d["id"] == device["id"]]
        self.assertEqual(states, ["disconnected"])
        # The history outlives the logout.
        self.assertEqual([entry["jobId"] for entry in self.history_json(env)], [job["id"]])

    def test_logout_asks_first(self):
        env = self.environment()
        session = TerminalSession([SIGNER, "logout"], env)
        session.expect(r"\[д/Н\] ")
        session.line("")
        self.assertEqual(session.wait(), 1)
        self.assertIn("Отмена", session.output)

    def test_an_interrupted_pairing_is_pending_and_finished_by_connect(self):
        env = self.environment()
        phone = "79990003344"
        self.service.control("POST", "/dev/faults", {"action": "pair", "status": 503, "count": 2,
                                                     "body": {"error": "Сервис перегружен."}})
        try:
            output = self.pair(env, phone, expect_status=1)
        finally:
            self.service.control("DELETE", "/dev/faults")
        self.assertIn("Сервис перегружен.", output)
        status, view = self.status_json(env)
        self.assertEqual((status, view["state"]), (1, "pending"), view)

        status, output = run([SIGNER, "connect"], env)
        self.assertEqual(status, 0, output)
        self.assertIn("Компьютер подключён к KESTO", output)
        status, view = self.status_json(env)
        self.assertEqual(view["state"], "active", view)
        self.assertEqual(run([SIGNER, "logout", "--yes"], env)[0], 0)

    def test_a_paused_connection_hands_in_its_outcome_after_a_restart(self):
        env = self.environment()
        phone = "79990005566"
        self.pair(env, phone)
        device = self.service.device_of(phone)
        # The same certificate in a container whose token is pulled out at signing.
        store = store_with(tempfile.mkdtemp(dir=self.scratch) + "/s", "gost256",
                           {"signError": 0x80100069})
        failing = dict(env, SOFTCSP_STORE=store)
        self.service.control("POST", "/dev/faults", {"action": "complete", "status": 503,
                                                     "count": 1000})
        try:
            agent = TerminalSession([SIGNER, "run"], failing)
            agent.expect(r"Остановить: Ctrl\+C")
            document = base64.b64encode(b"<doc>paused</doc>").decode()
            job = self.service.control("POST", "/dev/jobs",
                                       {"deviceId": device["id"], "document": document})
            short = job["id"][:8]
            agent.expect(f"задание {short}: не подписано")
            agent.expect("подписание приостановлено")
            agent.pump(1)
            agent.signal(signal.SIGTERM)
            self.assertEqual(agent.wait(10), 0, agent.output)
        finally:
            self.service.control("DELETE", "/dev/faults")
        self.assertEqual(self.service.control("GET", f"/dev/jobs/{job['id']}")["state"], "leased")
        status, view = self.status_json(env)
        self.assertEqual(view["state"], "paused", view)
        self.assertEqual(view["journalBacklog"], 1, view)

        agent = TerminalSession([SIGNER, "run"], failing)
        agent.expect(f"задание {short}: результат передан в KESTO")
        handed = self.service.control("GET", f"/dev/jobs/{job['id']}")
        self.assertEqual((handed["state"], handed["failed"]), ("delivered", True), handed)
        agent.signal(signal.SIGTERM)
        self.assertEqual(agent.wait(10), 0, agent.output)
        self.assertEqual(run([SIGNER, "logout", "--yes"], env)[0], 0)


class ShellTest(ServiceCase):
    """`connect` started from an interactive shell on its controlling terminal, with job
    control, as a user at a terminal or over `ssh -t` runs it."""

    def shell(self, env):
        inputrc = os.path.join(tempfile.mkdtemp(dir=self.scratch), "inputrc")
        with open(inputrc, "w") as file:
            file.write("set enable-bracketed-paste off\n")  # plain lines to match
        session = TerminalSession(["bash", "--norc", "--noprofile", "-i"],
                                  dict(env, PS1="shell$ ", HISTFILE="/dev/null", INPUTRC=inputrc),
                                  controlling=True)
        session.expect(r"shell\$ ")
        return session

    def through_pin(self, session, phone):
        """From the command line to the PIN prompt, the phone typed as a plain line."""
        session.expect("Номер телефона: ")
        session.line(phone[1:])
        session.expect("Код из СМС")
        session.line(self.service.control("GET", f"/dev/sms?phone={phone}")["code"])
        session.expect("Шаг 3 из 5")
        session.expect(r"Сертификат \[1\]: ")
        session.line("1")
        session.expect("PIN токена: ")

    def finish(self, session):
        session.expect(r"Запускать после входа в систему\? \[д/Н\] ")
        session.line("н")
        session.expect("Компьютер подключён к KESTO")
        session.expect(r"shell\$ ")
        # The terminal is left as it was found.
        session.line("stty -a | tr ' ' '\\n' | grep -x -e echo -e -echo -e icanon -e -icanon")
        session.expect(r"\nicanon\r?\necho\r?\n")
        session.line("exit")
        session.wait()

    def test_the_pin_is_not_echoed_when_output_is_piped(self):
        env = self.environment()
        phone = "79990005566"
        session = self.shell(env)
        session.line(f"'{SIGNER}' connect | cat")
        self.through_pin(session, phone)
        session.line(PIN)
        self.finish(session)
        self.assertNotIn(PIN, session.output)
        self.assertEqual(self.service.device_of(phone)["state"], "active")

    def test_a_stop_at_the_pin_asks_again(self):
        # Run by a script with its output piped, the program is not the shell's child: the
        # shell takes the terminal back before the program has put it back itself.
        commands = [
            ("direct", "79990007788", f"'{SIGNER}' connect"),
            ("from a script, piped", "79990007789",
             f"bash -c \"'{SIGNER}' connect; true\" | tee /dev/null"),
        ]
        for name, phone, command in commands:
            with self.subTest(name):
                env = self.environment()
                session = self.shell(env)
                session.line(command)
                self.through_pin(session, phone)
                session.send(PIN[:4])
                time.sleep(0.3)
                session.send("\x1a")  # Ctrl+Z
                session.expect(r"Stopped")
                session.expect(r"shell\$ ")
                # While stopped the shell has its terminal back, echo on.
                session.line("stty -a | tr ' ' '\\n' | grep -x -e echo -e -echo")
                session.expect(r"\necho\r?\n")
                session.line("fg")
                session.expect("Ввод прерван. Введите заново.")
                session.expect("PIN токена: ")
                # Typed after `fg`, the rest of the PIN is not echoed; alone it would be a
                # wrong PIN.
                session.line(PIN)
                self.finish(session)
                self.assertNotIn(PIN[4:], session.output)
                self.assertEqual(self.service.device_of(phone)["state"], "active")

    def test_no_pin_is_read_without_a_terminal(self):
        env = self.environment()
        phone = "79990009900"
        process = subprocess.Popen([SIGNER, "connect"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True, text=True)
        process.stdin.write(phone[1:] + "\n")
        process.stdin.flush()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                code = self.service.control("GET", f"/dev/sms?phone={phone}")["code"]
                break
            except urllib.error.HTTPError:
                time.sleep(0.2)
        output, _ = process.communicate(f"{code}\n1\n{PIN}\nн\n", timeout=60)
        self.assertEqual(process.returncode, 1, output)
        self.assertIn("PIN и коды вводятся только в терминале", output)
        self.assertNotIn("Запускать после входа", output)


def store_with(directory, name, settings=None):
    """A soft CSP store holding one fixture certificate (and its key), with container settings."""
    os.makedirs(os.path.join(directory, "roots"))
    shutil.copy(os.path.join(FIXTURES, "store", "roots", "ca.cer"), os.path.join(directory, "roots"))
    for suffix in (".cer", ".key"):
        shutil.copy(os.path.join(FIXTURES, "store", name + suffix), directory)
    if settings:
        with open(os.path.join(directory, name + ".json"), "w") as file:
            json.dump(settings, file)
    return directory


class DoctorTest(ServiceCase):
    def doctor(self, env):
        status, output = run([SIGNER, "doctor", "--json"], env)
        report = json.loads(output[output.index("{"):])
        return status, report

    def line(self, report, check):
        return [line for line in report["checks"] if line["check"] == check]

    def test_a_healthy_computer(self):
        env = self.environment()
        status, output = run([SIGNER, "doctor"], env)
        self.assertEqual(status, 0, output)
        self.assertRegex(output, r"ок\s+КриптоПро CSP: проверка доверия пройдена \(владелец uid 0")
        self.assertRegex(output, r"ок\s+Сертификат «.+» \(\w+…\): действует до .+, цепочка подтверждена")
        self.assertRegex(output, r"ок\s+Сервис KESTO: без прокси, напрямую \(источник: ")
        self.assertRegex(output, r"ок\s+Сервис KESTO: сертификат сервера подтверждён корнем «.+» "
                                 r"из файла организации .+ — это не публичный центр")
        self.assertRegex(output, r"ок\s+Сервис KESTO: часы сверены, расхождение \d+ с")
        self.assertRegex(output, r"ок\s+Хранилище паролей: доступно и разблокировано")
        self.assertRegex(output, r"внимание\s+Подключение: компьютер не подключён — "
                                 r"Подключите его: kesto-signer connect")
        self.assertIn("Ошибок не найдено.", output)

    def test_each_fault_names_its_piece(self):
        untrusted = os.path.join(tempfile.mkdtemp(dir=self.scratch), "libcapi20.so")
        shutil.copy(SOFTCSP, untrusted)
        os.chmod(untrusted, 0o666)
        # A file of its own that passes, in a folder anybody may change.
        open_folder = tempfile.mkdtemp(dir=self.scratch)
        in_open_folder = os.path.join(open_folder, "libcapi20.so")
        shutil.copy(SOFTCSP, in_open_folder)
        os.chmod(in_open_folder, 0o755)
        os.chmod(open_folder, 0o777)
        closed = self.environment()["KESTO_SERVICE_ORIGIN"].rsplit(":", 1)[0] + ":1"
        open_ca = os.path.join(tempfile.mkdtemp(dir=self.scratch), "ca.pem")
        shutil.copy(self.service.ca, open_ca)
        os.chmod(open_ca, 0o666)
        cases = [
            ("library missing", {"KESTO_CSP_LIBRARY": "/nonexistent/libcapi20.so"},
             "csp.present", "библиотека не найдена"),
            ("untrusted", {"KESTO_CSP_LIBRARY": untrusted}, "csp.trust",
             "файл доступен для записи группе или остальным"),
            ("no certificates", {"SOFTCSP_STORE": tempfile.mkdtemp(dir=self.scratch)},
             "certificates", "нет сертификатов ГОСТ с закрытым ключом"),
            ("expired certificate",
             {"SOFTCSP_STORE": store_with(tempfile.mkdtemp(dir=self.scratch) + "/s", "expired")},
             "certificate", "срок действия истёк"),
            ("broken chain",
             {"SOFTCSP_STORE": store_with(tempfile.mkdtemp(dir=self.scratch) + "/s", "gost256",
                                          {"chain": "untrusted"})},
             "certificate", "цепочка сертификатов не подтверждена (Код: 0x800B0109)"),
            ("service down", {"KESTO_SERVICE_ORIGIN": closed}, "service.reachable", "недоступен"),
            ("wrong CA", {"KESTO_CA_FILE": os.path.join(FIXTURES, "ca", "ca.pem")},
             "service.tls", "сертификат сервера не подтверждён"),
            ("proxy down", {"https_proxy": "http://127.0.0.1:1"}, "service.reachable",
             "прокси-сервер http://127.0.0.1:1 недоступен"),
            ("CA file open to others", {"KESTO_CA_FILE": open_ca}, "service.ca-file",
             "доступен для записи группе или остальным"),
        ]
        if os.getuid() == 0:  # only root's copy gets as far as its folder
            cases.append(("open folder", {"KESTO_CSP_LIBRARY": in_open_folder}, "csp.trust",
                          f"папку {open_folder} может изменить не только root"))
        for name, changes, check, text in cases:
            with self.subTest(fault=name):
                status, report = self.doctor(self.environment(**changes))
                self.assertEqual(status, 1)
                lines = self.line(report, check)
                self.assertTrue(lines, report)
                self.assertEqual(lines[0]["state"], "failed", lines)
                self.assertIn(text, lines[0]["text"])
                self.assertTrue(lines[0]["advice"], lines)
                failed = [line["check"] for line in report["checks"] if line["state"] == "failed"]
                self.assertEqual(failed, [check], report)

    def test_outside_text_reaches_the_terminal_inert(self):
        # A setting with an escape sequence and bytes that are not UTF-8 in it.
        path = "/nonexistent/\x1b]0;pwned\x07\x1b[2J\udcff.so"
        env = self.environment(KESTO_CSP_LIBRARY=path)
        status, output = run([SIGNER, "doctor"], env)
        self.assertEqual(status, 1, output)
        self.assertIn("библиотека не найдена: /nonexistent/", output)
        for sequence in ("\x1b]", "\x1b[2J", "\x07"):
            self.assertNotIn(sequence, output)
        status, report = self.doctor(env)
        self.assertEqual(status, 1)
        text = self.line(report, "csp.present")[0]["text"]
        self.assertIn("\ufffd.so", text)

    def test_an_autostart_entry_switched_off_or_stale(self):
        cases = [
            ("switched off", f'"{SIGNER}"', "X-GNOME-Autostart-enabled=false\n", "отключена"),
            ("stale", '"/old/place/kesto-signer"', "", "запускает другую программу"),
        ]
        for name, executable, switch, text in cases:
            with self.subTest(entry=name):
                env = self.environment()
                folder = os.path.join(env["XDG_CONFIG_HOME"], "autostart")
                os.makedirs(folder)
                with open(os.path.join(folder, env["KESTO_APP_ID"] + ".desktop"), "w") as entry:
                    entry.write("[Desktop Entry]\nType=Application\nName=KESTO Signer\n"
                                f"Exec={executable} --background\n{switch}")
                _, report = self.doctor(env)
                line = self.line(report, "autostart")[0]
                self.assertEqual(line["state"], "warning", line)
                self.assertIn(text, line["text"])

    def test_a_locked_store(self):
        # A keyring of its own, locked, so that the other tests keep theirs.
        env = self.environment(KESTO_TEST_SERVICES="fresh")
        lock = ("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null && "
                f"exec {SIGNER} doctor --json")
        result = subprocess.run(["bash", SERVICES_SCRIPT, "bash", "-c", lock], env=env,
                                capture_output=True, text=True, timeout=120)
        report = json.loads(result.stdout[result.stdout.index("{"):])
        self.assertEqual(result.returncode, 1, result.stdout)
        store = self.line(report, "secret-store")[0]
        self.assertEqual((store["state"], store["text"]), ("failed", "заблокировано"))
        self.assertIn("подписание продолжится само", store["advice"])
        provider = self.line(report, "secret-store.provider")[0]
        self.assertEqual((provider["state"], provider["text"]), ("ok", "служба: GNOME Keyring"))
        self.assertEqual(self.line(report, "connection")[0]["state"], "skipped")

    def test_status_of_a_locked_or_silent_store(self):
        # A keyring of its own: locked, then stopped, as a store whose own dialog holds back its
        # answer would be. A script must get an answer either way, long before the bus gives up.
        env = self.environment(KESTO_TEST_SERVICES="fresh")
        out = tempfile.mkdtemp(dir=self.scratch)
        script = (
            "dbus-send --session --print-reply --dest=org.freedesktop.secrets "
            "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
            "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null; "
            f"{SIGNER} status --json >{out}/locked; "
            "pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus "
            "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
            "string:org.freedesktop.secrets | awk '/uint32/ {print $2}'); "
            "kill -STOP $pid; "
            f"timeout 20 {SIGNER} status --json >{out}/silent; echo $? >{out}/silent-status; "
            "kill -CONT $pid")
        subprocess.run(["bash", SERVICES_SCRIPT, "bash", "-c", script], env=env,
                       capture_output=True, text=True, timeout=120)
        with open(os.path.join(out, "locked")) as answer:
            locked = json.load(answer)
        self.assertEqual(locked, {"state": "locked",
                                  "error": "Хранилище паролей заблокировано — разблокируйте его, "
                                           "подписание продолжится само"})
        with open(os.path.join(out, "silent-status")) as status:
            self.assertEqual(status.read().strip(), "1", "no answer before the timeout")
        with open(os.path.join(out, "silent")) as answer:
            silent = json.load(answer)
        self.assertEqual(silent["state"], "locked")
        self.assertIn("не ответило", silent["error"])


class TokenStatusTest(ServiceCase):
    """`status` asks, as the agent does, whether the paired key is reachable while a smart-card
    service runs; tests/agent/with-private-pcscd.sh gives the test one of its own."""

    def test_status_says_to_insert_the_token(self):
        if os.environ.get("KESTO_PRIVATE_PCSCD") != "1":
            self.skipTest("no smart-card service of the test's own")
        store = os.path.join(tempfile.mkdtemp(dir=self.scratch), "store")
        shutil.copytree(os.path.join(FIXTURES, "single-256"), store)
        env = self.environment(SOFTCSP_STORE=store)
        self.pair(env, "79990003344")
        status, view = self.status_json(env)
        self.assertEqual((status, view["state"]), (0, "active"), view)
        self.assertNotIn("waiting", view)

        for name in os.listdir(store):
            if name.endswith(".key"):
                with open(os.path.join(store, name[:-len(".key")] + ".json"), "w") as sidecar:
                    sidecar.write('{"keyMissing":true}')
        status, view = self.status_json(env)
        self.assertEqual((status, view["state"], view.get("waiting")), (1, "active", "token"), view)
        status, output = run([SIGNER, "status"], env)
        self.assertEqual(status, 1, output)
        self.assertIn("Вставьте токен с сертификатом «", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
