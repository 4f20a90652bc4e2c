#!/usr/bin/python3
"""Opens the lab's report page from the file system in a real headless Chromium.

Takes a screenshot of the whole page to SCREENSHOT (argv[2]) and writes what the browser shows
as JSON on standard output: each chart's drawn size, the legend entries of each chart, whether
anything is wider than the window, the requests the page tried beyond its own file, and the
console's complaints.

usage: report_page.py PAGE SCREENSHOT
"""

import base64
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from page_test import browser  # noqa: E402  (the same locked-down Chromium)
from selenium.webdriver.common.by import By  # noqa: E402


def main():
    page = "file://" + os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="quarlo-report-page-") as work:
        driver = browser(os.path.join(work, "profile"))
        try:
            driver.get(page)
            charts = {}
            for figure in driver.find_elements(By.CSS_SELECTOR, "figure"):
                svg = figure.find_elements(By.TAG_NAME, "svg")
                rect = svg[0].rect if svg else {"width": 0, "height": 0}
                # gnuplot writes each legend entry's title as a text beside its sample.
                texts = [t.get_attribute("textContent").strip() for t in figure.find_elements(By.TAG_NAME, "text")]
                charts[figure.get_attribute("id")] = {"width": rect["width"], "height": rect["height"],
                                                      "texts": [t for t in texts if t]}
            seen = {
                "charts": charts,
                "too_wide": driver.execute_script(
                    "return document.documentElement.scrollWidth > window.innerWidth"),
                # Everything the page loaded: its own file alone when it is self-contained.
                "resources": driver.execute_script(
                    "return performance.getEntriesByType('resource').map(e => e.name)"),
                "console": [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"],
            }
            # The whole page, not just the window: Chromium draws beyond the viewport when asked.
            size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
            shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": size["width"], "height": min(size["height"], 10000), "scale": 1}})
            with open(sys.argv[2], "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        finally:
            driver.quit()
    json.dump(seen, sys.stdout)


if __name__ == "__main__":
    main()
