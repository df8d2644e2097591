#!/usr/bin/env python3
"""Takes the README's picture of the web page: the sample depth map dropped
on the page of a web build, and the page as it then shows.

    python3 docs/page_picture.py [build-web/web] [docs/web-page.png]
"""
import os
import shutil
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "web", "test"))
import browser  # noqa: E402
import test_web  # noqa: E402

page = sys.argv[1] if len(sys.argv) > 1 else "build-web/web"
out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "web-page.png")
work = tempfile.mkdtemp(prefix="depthos-page-")
try:
    for name in os.listdir(page):
        if not os.path.isdir(os.path.join(page, name)):
            shutil.copy(os.path.join(page, name), work)
    shutil.copy(os.path.join(here, "..", "samples", "ring.pcx"), work)
    with browser.Served(work) as server, browser.Browser(1100, 860) as chromium:
        chromium.open(server.url("index.html"))
        if chromium.wait(test_web.DROP, "ring.pcx", "ring.pcx") is not True:
            sys.exit("the drop did not take")
        shown = chromium.wait(test_web.SHOWN)
        if not shown["result"]:
            sys.exit("the page showed no stereogram: " + shown["status"])
        with open(out, "wb") as f:
            f.write(chromium.screenshot())
    print("wrote", out)
finally:
    shutil.rmtree(work)
