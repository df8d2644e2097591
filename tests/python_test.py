"""python_test.py - the Python module against the command line: convert()
gives its destination byte for byte, stereogram() the very pixels and
palette of it, depthmap() the picture tool's depth map; every refusal and
bad array raises with a clear message; two threads convert at once; memory
does not grow over thousands of calls; a Pillow round trip shows the PCX's
colours; Ctrl-C stops a long conversion.

    PYTHONPATH=build/python DEPTHOS_EXE=build/depthos python3 tests/python_test.py
"""
import io
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import depthos
import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples"))
from make_sample import encode  # noqa: E402  the PCX run-length encoding of a line

EXE = os.environ.get("DEPTHOS_EXE", "depthos")


def pcx(depth, padded=False):
    """A depth array as the 256-colour PCX a user's tools would write."""
    height, width = depth.shape
    stored = width + 1 if padded and width % 2 else width
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 8])
    struct.pack_into("<HHHH", header, 4, 0, 0, width - 1, height - 1)
    header[65] = 1
    struct.pack_into("<H", header, 66, stored)
    out = bytearray(header)
    for row in depth:
        out += encode(list(row) + [0] * (stored - width))
    return bytes(out + bytes([12]) + bytes(768))


def commandline(source):
    """What the command line makes of a PCX."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "d.pcx"), "wb") as f:
            f.write(source)
        subprocess.run([EXE, "d.pcx", "o.pcx"], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
        with open(os.path.join(folder, "o.pcx"), "rb") as f:
            return f.read()


def decoded(stereo):
    """The indices (height x width) and palette (256 x 3) of a PCX the
    converter wrote, read the plain way."""
    width = struct.unpack_from("<H", stereo, 8)[0] + 1
    height = struct.unpack_from("<H", stereo, 10)[0] + 1
    stored = struct.unpack_from("<H", stereo, 66)[0]
    stored = stored if stored == width + 1 and width % 2 else width
    pixels, at = [], 128
    while len(pixels) < width * 0 + stored * height:
        byte = stereo[at]
        at += 1
        if byte >= 192:
            pixels += [stereo[at]] * (byte - 192)
            at += 1
        else:
            pixels.append(byte)
    rows = numpy.array(pixels[: stored * height], dtype=numpy.uint8).reshape(height, stored)[:, :width]
    palette = numpy.frombuffer(stereo[-768:], dtype=numpy.uint8).reshape(256, 3)
    return rows, palette


def maps():
    """Depth arrays of every kind: smooth, stepped, noise, grain; narrow,
    odd and wide."""
    rng = numpy.random.default_rng(7)
    out = {}
    for width, height in ((12, 3), (37, 9), (640, 120), (4096, 6)):
        y, x = numpy.mgrid[0:height, 0:width]
        out[f"sphere {width}x{height}"] = numpy.clip(
            255 - ((x - width / 2) ** 2 + (y - height / 2) ** 2) ** 0.5 * 510 / max(width, height), 0, 255).astype(numpy.uint8)
        out[f"terraces {width}x{height}"] = ((x // max(1, width // 9)) * 25 % 256).astype(numpy.uint8)
        out[f"noise {width}x{height}"] = rng.integers(0, 256, (height, width), dtype=numpy.uint8)
        out[f"grain {width}x{height}"] = (100 + x * 50 // width + rng.integers(0, 4, (height, width))).astype(numpy.uint8)
    return out


class Module(unittest.TestCase):
    def test_convert_gives_the_command_lines_bytes(self):
        for name, depth in maps().items():
            for padded in (False, True):
                source = pcx(depth, padded)
                self.assertEqual(depthos.convert(source), commandline(source), name)

    def test_stereogram_gives_the_pcxs_pixels_and_palette(self):
        for name, depth in maps().items():
            indices, palette = depthos.stereogram(depth)
            rows, colours = decoded(commandline(pcx(depth)))
            self.assertEqual(indices.dtype, numpy.uint8)
            self.assertEqual(indices.shape, depth.shape, name)
            self.assertEqual(palette.shape, (256, 3), name)
            self.assertTrue(numpy.array_equal(indices, rows), name)
            self.assertTrue(numpy.array_equal(palette, colours), name)
        # Any C-contiguous buffer of bytes, not only numpy's.
        depth = maps()["noise 37x9"]
        view = memoryview(depth.tobytes()).cast("B", depth.shape)
        self.assertTrue(numpy.array_equal(depthos.stereogram(view)[0], depthos.stereogram(depth)[0]))

    def test_refusals_raise_with_the_converters_message(self):
        cases = {
            b"": "The original file must be in the 256 color PCX format!",
            pcx(numpy.zeros((2, 11), numpy.uint8)): "The image must be 12 to 4096 pixels wide, this one is 11!",
            pcx(numpy.zeros((40, 200), numpy.uint8))[:300]: "The original file is damaged, its image data ends too soon",
        }
        for source, message in cases.items():
            with self.assertRaises(depthos.Error) as raised:
                depthos.convert(source)
            self.assertEqual(str(raised.exception), message)
            self.assertIsInstance(raised.exception, ValueError)

    def test_bad_arrays_raise_clearly(self):
        cases = [
            (numpy.zeros((4, 40), numpy.uint16), TypeError, "uint8"),
            (numpy.zeros((4, 40), numpy.float32), TypeError, "uint8"),
            (numpy.zeros(40, numpy.uint8), ValueError, "2-D"),
            (numpy.zeros((2, 4, 40), numpy.uint8), ValueError, "2-D"),
            (numpy.zeros((4, 11), numpy.uint8), ValueError, "12 to 4096"),
            (numpy.zeros((4, 4097), numpy.uint8), ValueError, "12 to 4096"),
            (numpy.zeros((0, 40), numpy.uint8), ValueError, "rows"),
            (numpy.zeros((40, 80), numpy.uint8)[:, ::2], ValueError, "C-contiguous"),
        ]
        for depth, kind, said in cases:
            with self.assertRaises(kind) as raised:
                depthos.stereogram(depth)
            self.assertIn(said, str(raised.exception), depth.shape)

    def test_two_threads_convert_at_once_and_the_lock_is_free_meanwhile(self):
        depth = maps()["grain 640x120"]
        big = numpy.tile(depth, (20, 1))
        expected = depthos.stereogram(big)[0]
        results, ticks = [None, None], []

        def work(k):
            results[k] = depthos.stereogram(big)[0]

        threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):  # Python runs while they convert
            ticks.append(1)
            time.sleep(0.001)
        for t in threads:
            t.join()
        for got in results:
            self.assertTrue(numpy.array_equal(got, expected))
        self.assertGreater(len(ticks), 0)

    def test_memory_does_not_grow_over_thousands_of_calls(self):
        depth = maps()["noise 37x9"]
        source = pcx(depth)

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        for _ in range(200):
            depthos.stereogram(depth)
            depthos.convert(source)
        before = resident()
        for _ in range(3000):
            depthos.stereogram(depth)
            depthos.convert(source)
            with self.assertRaises(depthos.Error):
                depthos.convert(b"x")
        self.assertLess(resident() - before, 8 << 20)

    def test_progress_and_ctrl_c(self):
        depth = maps()["sphere 640x120"]
        seen = []
        depthos.stereogram(depth, progress=lambda line, height: seen.append((line, height)))
        self.assertEqual(seen[-1], (120, 120))
        self.assertEqual([line for line, _ in seen], sorted(line for line, _ in seen))

        def refuse(line, height):
            raise RuntimeError("enough")

        with self.assertRaises(RuntimeError):
            depthos.stereogram(depth, progress=refuse)
        # Ctrl-C in the middle of a long conversion stops it.
        big = numpy.tile(maps()["grain 640x120"], (400, 1))
        timer = threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT))
        timer.start()
        started = time.monotonic()
        with self.assertRaises(KeyboardInterrupt):
            depthos.stereogram(big)
        timer.join()
        self.assertLess(time.monotonic() - started, 5)

    def test_depthmap_and_a_pillow_round_trip(self):
        from PIL import Image
        grey = Image.new("L", (40, 9))
        grey.putdata([(x * 6 + y) % 256 for y in range(9) for x in range(40)])
        depth = depthos.depthmap(grey)
        self.assertEqual(depth.dtype, numpy.uint8)
        self.assertTrue(numpy.array_equal(depth, numpy.asarray(grey)))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "picture.png")
            grey.save(path)
            self.assertTrue(numpy.array_equal(depthos.depthmap(path), depth))
            self.assertTrue(numpy.array_equal(depthos.depthmap(path, invert=True), 255 - depth))
            Image.new("L", (5000, 4)).save(path)
            with self.assertRaises(depthos.Error) as raised:
                depthos.depthmap(path)
            self.assertIn("--width", str(raised.exception))
            self.assertEqual(depthos.depthmap(path, width=1000).shape[1], 1000)
            # The stereogram through Pillow, saved as PNG, shows the PCX's colours.
            indices, palette = depthos.stereogram(depth)
            picture = Image.fromarray(indices, "P")
            picture.putpalette(palette.tobytes())
            png = os.path.join(folder, "stereogram.png")
            picture.save(png)
            ours = numpy.asarray(Image.open(png).convert("RGB"))
            theirs = numpy.asarray(Image.open(io.BytesIO(commandline(pcx(depth)))).convert("RGB"))
            self.assertTrue(numpy.array_equal(ours, theirs))


if __name__ == "__main__":
    unittest.main()
