"""browser.py - what the web page's tests need: the page's folder served on
localhost, and a headless Chromium driven through chromedriver's WebDriver
protocol (plain HTTP and JSON, spoken here with the standard library).

    with Served(folder) as server, Browser() as browser:
        browser.open(server.url("index.html"))
        browser.run("return 1 + 1")
"""
import base64
import contextlib
import functools
import http.server
import json
import os
import shutil
import socket
import socketserver
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request


def find(names, setting):
    """A program: the one a setting names, or the first of `names` on PATH."""
    if os.environ.get(setting):
        return os.environ[setting]
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def chromium():
    return find(["chromium", "chromium-browser", "google-chrome"], "DEPTHOS_CHROMIUM")


def chromedriver():
    return find(["chromedriver"], "DEPTHOS_CHROMEDRIVER")


def freeport():
    with contextlib.closing(socket.socket()) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Quiet(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".wasm": "application/wasm", ".js": "text/javascript"}

    def log_message(self, *args):
        pass


class Served:
    """A folder served on localhost, as any static server would serve it."""

    def __init__(self, folder):
        handler = functools.partial(Quiet, directory=folder)
        socketserver.TCPServer.allow_reuse_address = True
        self.httpd = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}/{path}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class WebDriverError(RuntimeError):
    pass


class Browser:
    """A headless Chromium, through chromedriver."""

    def __init__(self, width=1280, height=900, cpus=None):
        self.size = (width, height)
        self.cpus = cpus  # the processors it may run on, or all
        self.port = freeport()
        self.profile = tempfile.mkdtemp(prefix="depthos-chromium-")
        self.driver = None
        self.session = None

    def __enter__(self):
        pin = (lambda: os.sched_setaffinity(0, self.cpus)) if self.cpus else None
        self.driver = subprocess.Popen([chromedriver(), f"--port={self.port}"], preexec_fn=pin,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.call("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline:
                    raise WebDriverError("chromedriver did not start")
                time.sleep(0.1)
        # The flags a closed network and a machine without a display need;
        # the sandbox only where it cannot run, as root.
        args = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={self.profile}", f"--window-size={self.size[0]},{self.size[1]}"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.append("--no-sandbox")
        capabilities = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium(), "args": args},
            "timeouts": {"script": 300000, "pageLoad": 60000}}}}
        self.session = self.call("POST", "/session", capabilities)["sessionId"]
        return self

    def __exit__(self, *exc):
        try:
            if self.session:
                self.call("DELETE", f"/session/{self.session}")
        finally:
            self.driver.terminate()
            self.driver.wait(10)
            shutil.rmtree(self.profile, ignore_errors=True)

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=600) as answer:
                return json.loads(answer.read() or b"{}").get("value")
        except urllib.error.HTTPError as failure:
            detail = json.loads(failure.read() or b"{}").get("value", {})
            raise WebDriverError(f"{detail.get('error')}: {detail.get('message', '')[:2000]}") from None

    def open(self, url):
        self.call("POST", f"/session/{self.session}/url", {"url": url})

    def run(self, script, *args):
        """Runs a function body in the page; what it returns."""
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def wait(self, script, *args):
        """Runs a function body whose last argument is a callback; what it gives the callback."""
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def screenshot(self):
        return base64.b64decode(self.call("GET", f"/session/{self.session}/screenshot"))


def available():
    """Why the browser tests cannot run here, or None."""
    if not chromium():
        return "no Chromium (apt-get install chromium)"
    if not chromedriver():
        return "no chromedriver (apt-get install chromium-driver)"
    return None
