#!/usr/bin/env python3
"""Whole conversions in the browser side by side with the command line.

For each kind of 4096 x 4096 depth map that bench/mkdepthmap makes, converts
it in a headless Chromium through the web page's script (depthos.convert,
WebAssembly in a Web Worker) and with the command line pinned to one
processor, in turn, and prints the medians and their ratio, and the memory
the converter in the browser holds after each conversion (which must not
grow from one to the next). The browser, whose conversion runs on one
thread, the Web Worker's, runs on the other processors. Every browser
conversion is checked to give the command line's bytes.

    python3 bench/web_compare.py [--native build] [--web build-web/web] [--runs 7]

Needs Chromium, chromedriver (Debian: chromium, chromium-driver), a native
build and a web build (emcmake cmake -S . -B build-web && cmake --build build-web).
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web", "test"))
import browser  # noqa: E402

KINDS = ["sphere", "terraces", "noise", "photo", "grain", "grain1", "grain6", "sphere-grain", "terraces-grain"]

# In the page: converts the map `runs` times; the times, the digest and the
# converter's memory after each.
RUN = """const done = arguments[arguments.length - 1];
(async () => {
  const bytes = new Uint8Array(await (await fetch(arguments[0])).arrayBuffer());
  const times = [], memory = [];
  let out = null;
  for (let i = 0; i < arguments[1]; ++i) {
    const t = performance.now();
    out = await depthos.convert(bytes);
    times.push(performance.now() - t);
    memory.push(await depthos.memory());
  }
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", out));
  done({times, memory, hash: Array.from(hash, (b) => b.toString(16).padStart(2, "0")).join("")});
})().catch((e) => done({error: e.message}));"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", default="build", help="native build folder (depthos, mkdepthmap)")
    parser.add_argument("--web", default="build-web/web", help="the web build's page folder")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--kinds", default=",".join(KINDS))
    args = parser.parse_args()
    why = browser.available()
    if why:
        sys.exit(why)
    native = os.path.abspath(args.native)
    # The command line on one processor, the browser on others, so that
    # neither takes the other's.
    cpus = sorted(os.sched_getaffinity(0))
    one = cpus[:1]
    others = cpus[1:] or cpus
    work = tempfile.mkdtemp(prefix="depthos-web-compare-")
    try:
        for name in os.listdir(args.web):
            if not os.path.isdir(os.path.join(args.web, name)):
                shutil.copy(os.path.join(args.web, name), work)
        with browser.Served(work) as server, browser.Browser(cpus=others) as chromium:
            chromium.open(server.url("index.html"))
            print(f"4096 x 4096, browser / command line on one processor (processor {one[0]}), "
                  f"median of {args.runs}:")
            for kind in args.kinds.split(","):
                source = os.path.join(work, f"{kind}.pcx")
                subprocess.run([os.path.join(native, "mkdepthmap"), kind, "4096", "4096", source], check=True)
                # The first conversion loads and compiles the module: not counted.
                page = chromium.wait(RUN, f"{kind}.pcx", args.runs + 1)
                if "error" in page:
                    sys.exit(f"{kind}: {page['error']}")
                ours = []
                for _ in range(args.runs):
                    out = os.path.join(work, "out.pcx")
                    start = time.perf_counter()
                    subprocess.run([os.path.join(native, "depthos"), source, out], stdout=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL, check=True, preexec_fn=lambda: os.sched_setaffinity(0, one))
                    ours.append(time.perf_counter() - start)
                    with open(out, "rb") as f:
                        expected = hashlib.sha256(f.read()).hexdigest()
                    os.remove(out)
                if page["hash"] != expected:
                    sys.exit(f"{kind}: the browser's stereogram differs from the command line's")
                browsertime = statistics.median(page["times"][1:])
                cli = statistics.median(ours) * 1000
                memory = [m / (1 << 20) for m in page["memory"]]
                grows = "grows" if memory[-1] > memory[1] else "steady"
                print(f"  {kind:14s} browser {browsertime:6.1f} ms, command line {cli:6.1f} ms, "
                      f"ratio {browsertime / cli:4.2f}; memory {memory[0]:.1f} to {memory[-1]:.1f} MiB ({grows})")
                os.remove(source)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
