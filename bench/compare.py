#!/usr/bin/env python3
"""Whole-run comparison of depthos with netpbm's pamstereogram.

Makes a 4096 x 4096 depth map (a sphere on a plane with a ring around it),
then runs, several times in alternation,

    depthos map.pcx out.pcx
    pamstereogram -grayscale -maxval 255 -dpi 341 -eyesep 2.5 map.pgm

(the same eye separation, 853 pixels, and depth of field as depthos at that
width), and prints each one's median wall time and peak resident memory, and
the ratio of the medians. Then it runs depthos on maps 1024 and 16384 lines
high to show that its memory does not grow with the height.

    python3 bench/compare.py [--build build] [--runs 7]
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


RUNSTAT = None  # bench/runstat.cpp, built beside depthos


def measure(argv, output=os.devnull):
    """Runs argv once, its output to a file; returns (wall seconds, peak RSS in KiB)."""
    done = subprocess.run([RUNSTAT, "-o", output] + argv, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {done.returncode}")
    wall, rss = done.stdout.split()
    return float(wall), int(rss)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build folder with depthos and mkdepthmap")
    parser.add_argument("--runs", type=int, default=7, help="runs of each program")
    args = parser.parse_args()
    global RUNSTAT
    RUNSTAT = os.path.abspath(os.path.join(args.build, "runstat"))
    depthos = os.path.abspath(os.path.join(args.build, "depthos"))
    mkdepthmap = os.path.abspath(os.path.join(args.build, "mkdepthmap"))
    pam = shutil.which("pamstereogram")
    if pam is None:
        sys.exit("pamstereogram not found: apt-get install netpbm")

    work = tempfile.mkdtemp(prefix="depthos-compare-")
    try:
        os.chdir(work)
        subprocess.run([mkdepthmap, "4096", "4096", "map.pcx", "map.pgm"], check=True)
        ours, theirs, outputs = [], [], set()
        for run in range(args.runs):
            out = f"out{run}.pcx"
            ours.append(measure([depthos, "map.pcx", out]))
            outputs.add(digest(out))
            os.remove(out)
            theirs.append(measure([pam, "-grayscale", "-maxval", "255", "-dpi", "341",
                                   "-eyesep", "2.5", "map.pgm"], "pam.pgm"))
        if len(outputs) != 1:
            sys.exit("depthos gave different destinations for the same source")

        t_ours = statistics.median(w for w, _ in ours)
        t_theirs = statistics.median(w for w, _ in theirs)
        print(f"map 4096 x 4096, {args.runs} runs each, median wall time and peak memory:")
        print(f"  depthos        {t_ours * 1000:8.1f} ms  {max(m for _, m in ours) / 1024:6.2f} MiB")
        print(f"  pamstereogram  {t_theirs * 1000:8.1f} ms  {max(m for _, m in theirs) / 1024:6.2f} MiB")
        print(f"  ratio depthos / pamstereogram: {t_ours / t_theirs:.3f}")

        print("depthos peak memory by height (width 4096):")
        for height in (1024, 16384):
            subprocess.run([mkdepthmap, "4096", str(height), "tall.pcx"], check=True)
            wall, rss = measure([depthos, "tall.pcx", "tall-out.pcx"])
            os.remove("tall-out.pcx")
            print(f"  {height:5d} lines  {wall * 1000:8.1f} ms  {rss / 1024:6.2f} MiB")
    finally:
        os.chdir("/")
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
