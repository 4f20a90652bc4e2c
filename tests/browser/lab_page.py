#!/usr/bin/python3
"""Follows a -sub run's output in a real headless Chromium, inside the lab's client namespace.

Reads the code and the page address quarlo printed, opens that address with the page's host
pointed at the lab's first API instance (its certificate accepted by key), enters the code and
writes what the page shows as JSON on standard output: the feed address, the table rows, and
what the feed address itself answers in the browser. A screenshot goes to ARTEFACT (argv[2]).

usage: lab_page.py RUN_OUTPUT ARTEFACT
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_test import browser, enter_code, node_rows  # noqa: E402  (the same locked-down Chromium)
from selenium.webdriver.common.by import By  # noqa: E402


def printed(run_output):
    lines = open(run_output, encoding="utf-8").read().splitlines()
    i = lines.index("订阅IP已更新,下方为订阅授权码")
    page = lines[i + 2]
    assert page.startswith("前往 ") and page.endswith(" 生成订阅"), page
    return lines[i + 1], page[len("前往 "):-len(" 生成订阅")]


def first_instance(state):
    for line in open(os.path.join(state, "instances.tsv")):
        name, url, up, cert = line.rstrip("\n").split("\t")
        if up == "up" and cert != "-":
            return urllib.parse.urlsplit(url), os.path.join(state, "certs", cert + ".pem")
    raise RuntimeError("the lab has no HTTPS API instance")


def spki(cert):
    der = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", cert], capture_output=True, check=True).stdout
    key = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=der, capture_output=True,
                         check=True).stdout
    return base64.b64encode(hashlib.sha256(key).digest()).decode()


def main():
    code, page = printed(sys.argv[1])
    listener, cert = first_instance(os.environ["LAB_STATE"])
    host = urllib.parse.urlsplit(page).hostname
    target = "%s:%d" % (listener.hostname if ":" not in listener.hostname else "[%s]" % listener.hostname,
                        listener.port)
    with tempfile.TemporaryDirectory(prefix="quarlo-lab-page-") as work:
        driver = browser(os.path.join(work, "profile"), extra=[
            # The page's host is the lab's API instance; its certificate is taken by its key.
            "--host-resolver-rules=MAP %s %s, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" % (host, target),
            "--ignore-certificate-errors-spki-list=" + spki(cert)])
        try:
            enter_code(driver, page, code)
            driver.save_screenshot(sys.argv[2])
            feed = driver.find_element(By.ID, "feed").get_attribute("value")
            rows = node_rows(driver)
            driver.get(feed)
            feed_body = driver.find_element(By.TAG_NAME, "body").text
        finally:
            driver.quit()
    json.dump({"code": code, "page": page, "feed": feed, "rows": rows, "feed_body": feed_body}, sys.stdout,
              ensure_ascii=False)


if __name__ == "__main__":
    main()
