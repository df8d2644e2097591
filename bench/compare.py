#!/usr/bin/env python3
"""Whole-run comparison of depthos with netpbm's pamstereogram.

For each kind of depth map that bench/mkdepthmap makes (sphere, terraces,
noise, photo, grain, and grain made differently: grain1, grain6,
sphere-grain, terraces-grain) at 4096 x 4096, runs in pairs, taken in turn,

    depthos map.pcx out.pcx
    pamstereogram -grayscale -maxval 255 -dpi 341 -eyesep 2.5 map.pgm

(the same eye separation, 853 pixels, and depth of field as depthos at that
width), in interleaved rounds: in each, pamstereogram on one processor (the
first this process may use, as `taskset -c` would pin it), depthos on all
processors, on four and on two (where there are more), and on one, and,
with --portable BUILD, that build's depthos (the portable kernels alone) on
one. It prints the medians of the rounds' ratios, each to pamstereogram and
two / one and four / one, depthos's median times, and its peak memory on all
processors and on one, watched while it runs in three more runs
(bench/runstat -m).

Then it checks that threads pay: each kind at 640 x 480, 1448 x 1448 and 4096 x 4096 on
all processors against the single pass on one (beside the same ratio for a
program that does nothing, the cost of merely being free to start on another
processor), and a small tall map
(17 x 1143, its lines padded) on all processors while every processor is
kept busy, against its single pass on an idle machine and on one of the busy
processors. Last, depthos's peak
memory on maps 2048 and 16384 lines high, which should not differ.

Every destination of one map must be the same to the byte, whatever the
processors; the script stops if not.

    python3 bench/compare.py [--build build] [--portable build-portable] [--runs 7] [--kinds sphere,noise]
"""
import argparse
import hashlib
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KINDS = ["sphere", "terraces", "noise", "photo", "grain", "grain1", "grain6", "sphere-grain", "terraces-grain"]
PAM_OPTIONS = ["-grayscale", "-maxval", "255", "-dpi", "341", "-eyesep", "2.5"]

BUILD = "build"
PORTABLE = None  # a build of the portable kernels alone, to compare too
ALL_CPUS = sorted(os.sched_getaffinity(0))
ONE_CPU = ALL_CPUS[:1]


def tool(name, build=None):
    return os.path.abspath(os.path.join(build or BUILD, name))


def processorsets():
    """The processors depthos is measured on: all, four and two where there
    are more, and one; by name."""
    sets = [("all", ALL_CPUS)]
    for n in (4, 2):
        if len(ALL_CPUS) > n:
            sets.append((str(n), ALL_CPUS[:n]))
    return sets + [("one", ONE_CPU)]


def measure(argv, cpus, output=os.devnull, memory=False):
    """Runs argv once on the given processors, its standard output to a file;
    returns (wall seconds, peak RSS in KiB). With memory, the peak is watched
    while it runs, and the time is not worth taking."""
    done = subprocess.run([tool("runstat")] + (["-m"] if memory else []) + ["-o", output] + argv,
                          capture_output=True, text=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {done.returncode}: {done.stderr}")
    wall, rss = done.stdout.split()
    return float(wall), int(rss)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Depthos:
    """Runs depthos and checks that one map always gives the same destination."""

    def __init__(self):
        self.outputs = {}

    def run(self, source, cpus, memory=False, build=None):
        out = "out.pcx"
        result = measure([tool("depthos", build), source, out], cpus, memory=memory)
        self.outputs.setdefault(source, set()).add(digest(out))
        os.remove(out)
        if len(self.outputs[source]) != 1:
            sys.exit(f"depthos gave different destinations for {source}")
        return result


def makemap(kind, width, height, pgm=None):
    name = f"{kind}-{width}x{height}.pcx"
    subprocess.run([tool("mkdepthmap"), kind, str(width), str(height), name] + ([pgm] if pgm else []),
                   check=True)
    return name


def against_pam(depthos, kinds, runs):
    sets = processorsets()
    columns = [f"{name} / pam" for name, _ in sets] + [f"{n} / one" for n in ("2", "4") if any(m == n for m, _ in sets)]
    if PORTABLE:
        columns.append("portable one / pam")
    print(f"4096 x 4096, interleaved rounds, medians of {runs}; pam is pamstereogram on one processor:")
    print(f"  {'map':14s} " + " ".join(f"{c:>18s}" for c in columns))
    for kind in kinds:
        source = makemap(kind, 4096, 4096, "map.pgm")
        ratios = {c: [] for c in columns}
        times = {name: [] for name, _ in sets}
        for _ in range(runs):
            theirs, _ = measure(["pamstereogram"] + PAM_OPTIONS + ["map.pgm"], ONE_CPU, "pam.pgm")
            ours = {}
            for name, cpus in sets:
                ours[name] = depthos.run(source, cpus)[0]
                times[name].append(ours[name])
                ratios[f"{name} / pam"].append(ours[name] / theirs)
            for n in ("2", "4"):
                if n in ours:
                    ratios[f"{n} / one"].append(ours[n] / ours["one"])
            if PORTABLE:
                ratios["portable one / pam"].append(depthos.run(source, ONE_CPU, build=PORTABLE)[0] / theirs)
        print(f"  {kind:14s} " + " ".join(f"{statistics.median(ratios[c]):18.3f}" for c in columns))
        memory = {name: max(depthos.run(source, cpus, memory=True)[1] for _ in range(3))
                  for name, cpus in sets if name in ("all", "one")}
        print(f"  {'':14s} " + ", ".join(f"{name} {statistics.median(times[name]) * 1000:.1f} ms" for name, _ in sets) +
              f"; peak memory all {memory['all'] / 1024:.2f} MiB, one {memory['one'] / 1024:.2f} MiB")
        os.remove(source)


def placement_floor(runs):
    """The same ratio for a program that does nothing: what starting a process
    free to run on any processor costs against one pinned to one, which no
    choice of threads can win back."""
    ratios = []
    for _ in range(runs * 3):
        anywhere, _ = measure(["true"], ALL_CPUS)
        pinned, _ = measure(["true"], ONE_CPU)
        ratios.append(anywhere / pinned)
    return statistics.median(ratios)


def threads_pay(depthos, kinds, runs):
    print("threaded run / single pass, median of", runs, "pairs:")
    print(f"  (a program that does nothing: {placement_floor(runs):.2f})")
    for width, height in ((640, 480), (1448, 1448), (4096, 4096)):
        row = []
        for kind in kinds:
            source = makemap(kind, width, height)
            ratios = []
            for _ in range(runs):
                threaded, _ = depthos.run(source, ALL_CPUS)
                single, _ = depthos.run(source, ONE_CPU)
                ratios.append(threaded / single)
            row.append(f"{kind} {statistics.median(ratios):.2f}")
            os.remove(source)
        print(f"  {width} x {height}: " + ", ".join(row))


def spin(stop_at):
    while time.monotonic() < stop_at:
        pass


def loaded_machine(depthos, runs):
    source = makemap("sphere", 17, 1143)
    alone = statistics.median(depthos.run(source, ONE_CPU)[0] for _ in range(runs))
    # One busy process on every processor, for as long as the runs take.
    stop_at = time.monotonic() + 3600
    busy = [multiprocessing.Process(target=spin, args=(stop_at,), daemon=True) for _ in ALL_CPUS]
    for process in busy:
        process.start()
    try:
        time.sleep(0.5)
        loaded, pinned = [], []
        for _ in range(runs * 3):
            loaded.append(depthos.run(source, ALL_CPUS)[0])
            pinned.append(depthos.run(source, ONE_CPU)[0])
    finally:
        for process in busy:
            process.terminate()
            process.join()
    print(f"17 x 1143 on a busy machine: single pass alone {alone * 1000:.1f} ms; all processors"
          f" busy: median {statistics.median(loaded) * 1000:.1f} ms, worst {max(loaded) * 1000:.1f} ms,"
          f" worst / alone {max(loaded) / alone:.2f}; the single pass on one busy processor:"
          f" median {statistics.median(pinned) * 1000:.1f} ms, worst {max(pinned) * 1000:.1f} ms")
    os.remove(source)


def memory_by_height(depthos):
    # Both maps are large enough for every helper there can be, whose slots
    # are most of the memory: only the height differs.
    cells = []
    for height in (2048, 16384):
        source = makemap("sphere", 4096, height)
        rss = max(depthos.run(source, ALL_CPUS, memory=True)[1] for _ in range(3))
        cells.append(f"{height} lines {rss / 1024:.2f} MiB")
        os.remove(source)
    print("depthos peak memory by height (width 4096): " + ", ".join(cells))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build folder with depthos, mkdepthmap and runstat")
    parser.add_argument("--portable", help="a build folder of the portable kernels alone (-DDEPTHOS_ISA=portable)")
    parser.add_argument("--runs", type=int, default=7, help="runs of each program")
    parser.add_argument("--kinds", default=",".join(KINDS), help="maps to measure, by kind")
    parser.add_argument("--only", choices=["pam", "threads", "loaded", "memory"], help="one part only")
    args = parser.parse_args()
    global BUILD, PORTABLE
    BUILD = os.path.abspath(args.build)
    PORTABLE = os.path.abspath(args.portable) if args.portable else None
    kinds = args.kinds.split(",")
    if shutil.which("pamstereogram") is None:
        sys.exit("pamstereogram not found: apt-get install netpbm")
    print(f"{len(ALL_CPUS)} processors; one processor is processor {ONE_CPU[0]}")

    work = tempfile.mkdtemp(prefix="depthos-compare-")
    try:
        os.chdir(work)
        depthos = Depthos()
        if args.only in (None, "pam"):
            against_pam(depthos, kinds, args.runs)
        if args.only in (None, "threads"):
            threads_pay(depthos, kinds, args.runs)
        if args.only in (None, "loaded"):
            loaded_machine(depthos, args.runs)
        if args.only in (None, "memory"):
            memory_by_height(depthos)
    finally:
        os.chdir("/")
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
