#!/usr/bin/env python3
"""The development service's web page in headless Chromium: a device paired by the real agent
appears, documents sent through the form (an uploaded file and a demo document) come back
signed and verified, and the downloaded .p7s verifies with `openssl cms -verify` against the
document.

  web_page_browser_test.py --devservice PATH --runner PATH --softcsp PATH --fixtures DIR

With KESTO_PAGE_SCREENSHOT=FILE.png it also saves the page once the uploaded job is verified.

Exits 77 (skipped) without a Secret Service: run it under scripts/with-test-services.sh.
"""

import argparse
import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from devservice import Service  # noqa: E402
from webdriver import Browser, wait_until  # noqa: E402

SKIPPED = 77
PIN = "12345678"  # the fixtures' default PIN
# A name the page must show as text: markup in it stays characters.
DOCUMENT_NAME = "Договор <b>№1<i> & приложение.xml"
DOCUMENT = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            "<contract><title>Договор поставки</title><script>alert(1)</script></contract>\n")


def arguments():
    parser = argparse.ArgumentParser()
    for name in ("devservice", "runner", "softcsp", "fixtures"):
        parser.add_argument("--" + name, required=True)
    return parser.parse_args()


def pair_and_run(runner, service, scratch, fixtures, softcsp):
    """Pairs a device with the agent and starts it; returns the agent's process, or None when
    there is no Secret Service to keep the connection in."""
    environment = dict(os.environ,
                       KESTO_SERVICE_ORIGIN=service.origin, KESTO_CA_FILE=service.ca_file,
                       KESTO_CSP_LIBRARY=softcsp,
                       KESTO_APP_ID="ru.kesto.signer.test.web." + uuid.uuid4().hex,
                       SOFTCSP_STORE=os.path.join(fixtures, "single-256"),
                       XDG_DATA_HOME=os.path.join(scratch, "data"))
    status = subprocess.run([runner, "status"], env=environment, capture_output=True, text=True)
    if status.returncode != 0:
        print("no Secret Service (run under scripts/with-test-services.sh):", status.stdout,
              status.stderr)
        return None
    paired = subprocess.run([runner, "pair", service.pairing_code()], env=environment,
                            input=PIN + "\n", capture_output=True, text=True, timeout=120)
    assert paired.returncode == 0, f"pairing failed: {paired.stdout} {paired.stderr}"
    log = open(os.path.join(scratch, "agent.log"), "wb")
    return subprocess.Popen([runner, "run", "200", "200"], env=environment, stdout=log,
                            stderr=subprocess.STDOUT)


def job_entries(browser):
    return browser.find_all("#jobs .job")


def wait_for_verified(browser, name):
    """Waits for the job named `name` to show signed and verified; returns its entry."""
    def verified():
        for entry in job_entries(browser):
            if entry.find_all(".job-name")[0].text != name:
                continue
            state = entry.find_all(".job-state")[0]
            assert state.attribute("data-state") in ("queued", "leased", "verified"), \
                f"{name}: {state.text}"
            if state.attribute("data-state") == "verified":
                return entry
        return None
    return wait_until(f"«{name}» signed and verified", verified)


def check_signature_details(entry):
    text = {css: entry.find_all(css)[0].text
            for css in (".signer", ".key-algorithm", ".signed-attributes", ".verification")}
    assert "Тестов Тест Тестович" in text[".signer"], text
    assert "1.2.643.7.1.1.1.1" in text[".key-algorithm"], text
    for attribute in ("contentType", "messageDigest", "signingCertificateV2"):
        assert attribute in text[".signed-attributes"], text
    assert text[".verification"] == "подпись верна", text


def history_digests(scratch):
    """The computer's signing history, job id to SHA-256, as the agent wrote it."""
    path = os.path.join(scratch, "data", "KESTO Signer", "history", "history.jsonl")
    digests = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            entry = json.loads(line)
            if entry.get("sha256"):
                digests[entry["jobId"]] = entry["sha256"]
    return digests


def download(browser, entry, directory):
    entry.find_all(".signature-link")[0].click()

    def finished():
        names = [name for name in os.listdir(directory) if name.endswith(".p7s")]
        partial = [name for name in os.listdir(directory) if name.endswith(".crdownload")]
        return os.path.join(directory, names[0]) if names and not partial else None
    return wait_until("the .p7s download", finished, timeout=30)


def openssl_verifies(signature, document, ca_file):
    result = subprocess.run(
        ["openssl", "cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER",
         "-in", signature, "-content", document, "-CAfile", ca_file, "-purpose", "any",
         "-out", "/dev/null"], capture_output=True, text=True)
    return result.returncode == 0, result.stderr


def main():
    options = arguments()
    with tempfile.TemporaryDirectory(prefix="kesto-web-page.") as scratch:
        downloads = os.path.join(scratch, "downloads")
        os.makedirs(downloads)
        document_path = os.path.join(scratch, DOCUMENT_NAME)
        with open(document_path, "w", encoding="utf-8") as document:
            document.write(DOCUMENT)

        with Service(options.devservice, scratch) as service:
            agent = pair_and_run(options.runner, service, scratch, options.fixtures,
                                 options.softcsp)
            if agent is None:
                return SKIPPED
            try:
                with Browser(scratch, downloads) as browser:
                    browser.open(service.origin + "/")

                    # The paired device, online once the agent has polled.
                    row = wait_until("the paired device online", lambda: [
                        each for each in browser.find_all("#devices tbody tr")
                        if each.find_all(".device-online")[0].text == "да"])[0]
                    _, summary = service.request("GET", "/dev/summary")
                    registered = summary["devices"][0]
                    assert row.find_all(".device-name")[0].text == registered["name"]
                    assert row.find_all(".device-platform")[0].text == registered["platform"]
                    assert row.find_all(".device-paused")[0].text == "нет"

                    # A file through the form.
                    browser.find("#document-file").type(document_path)
                    browser.find("#send-button").click()
                    wait_until("the form's confirmation",
                               lambda: "Отправлено" in browser.find("#send-status").text)
                    entry = wait_for_verified(browser, DOCUMENT_NAME)
                    check_signature_details(entry)
                    # The page and the computer's history name the same document.
                    job_id = entry.find_all(".job-id")[0].text
                    page_digest = entry.find_all(".job-digest")[0].text
                    assert history_digests(scratch).get(job_id) == page_digest, \
                        (job_id, page_digest, history_digests(scratch))
                    if os.environ.get("KESTO_PAGE_SCREENSHOT"):
                        with open(os.environ["KESTO_PAGE_SCREENSHOT"], "wb") as shot:
                            shot.write(base64.b64decode(browser.command("GET", "/screenshot")))
                    assert browser.script(
                        "return document.querySelectorAll('#jobs b, #jobs i, #jobs script').length") == 0

                    signature = download(browser, entry, downloads)
                    signing_ca = os.path.join(options.fixtures, "ca", "ca.pem")
                    verified, error = openssl_verifies(signature, document_path, signing_ca)
                    assert verified, f"openssl cms -verify refused the download: {error}"
                    with open(document_path, "ab") as changed:
                        changed.write(b" ")
                    verified, _ = openssl_verifies(signature, document_path, signing_ca)
                    assert not verified, "the signature verified against another document"

                    # A demo document through the same form.
                    browser.find("#source-demo").click()
                    browser.find("#send-button").click()
                    check_signature_details(wait_for_verified(browser,
                                                              "Демонстрационный документ 1"))
            finally:
                agent.send_signal(signal.SIGTERM)
                agent.wait(timeout=30)
    print("web page: device shown, uploaded and demo documents signed and verified, "
          ".p7s verified by openssl")
    return 0


if __name__ == "__main__":
    started = time.monotonic()
    status = main()
    print(f"({time.monotonic() - started:.1f} s)")
    sys.exit(status)
