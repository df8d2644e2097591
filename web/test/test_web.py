#!/usr/bin/env python3
"""test_web.py - the web page and its script in a real browser (headless
Chromium): depthos.convert gives the command line's very bytes and its
refusals' messages; depthos.fromPicture makes the depth maps the tools do;
the page converts a dropped file, offers both downloads, shows something,
offers to scale a picture too wide, and lets a new picture replace one
under way.

    test_web.py PAGE-FOLDER NATIVE-BUILD-FOLDER

The native build gives the command line (depthos) whose bytes the page must
give. Exits 77 (skipped) where Chromium, chromedriver, Pillow or the native
build is missing.
"""
import base64
import hashlib
import io
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "samples"))
TOOL = os.path.join(HERE, "..", "..", "scripts", "depthos-depthmap")  # the picture tool, to compare with
import browser  # noqa: E402
from make_sample import encode  # noqa: E402  the PCX run-length encoding of a line

PAGE = NATIVE = None
SKIPPED = 77

# ---------------------------------------------------------------- PCX


def header(width, height, planes=1, bits=8, bytesperline=None, xmin=0):
    h = bytearray(128)
    h[0:4] = bytes([10, 5, 1, bits])
    struct.pack_into("<HHHHHH", h, 4, xmin, 0, (xmin + width - 1) & 0xFFFF, (height - 1) & 0xFFFF, 72, 72)
    h[65] = planes
    struct.pack_into("<HH", h, 66, width if bytesperline is None else bytesperline, 1)
    return bytes(h)


def png16(width, height, colourtype, samples, transparent=None):
    """A PNG of 16 bits a sample (which Pillow does not write for colour):
    the samples row by row, each row unfiltered; `transparent`, the body of
    a tRNS chunk."""
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    per = len(samples) // (width * height)
    rows = b"".join(b"\0" + struct.pack(f">{width * per}H", *samples[y * width * per:(y + 1) * width * per])
                    for y in range(height))
    head = struct.pack(">IIBBBBB", width, height, 16, colourtype, 0, 0, 0)
    key = chunk(b"tRNS", transparent) if transparent is not None else b""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + key + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def depthmap(width, lines, bytesperline=None):
    stored = bytesperline if bytesperline and bytesperline > width else width
    data = bytearray(header(width, len(lines), bytesperline=bytesperline))
    for line in lines:
        data += encode(list(line) + [0] * (stored - len(line)))
    data.append(12)
    data += bytes(i // 3 for i in range(768))
    return bytes(data)


def decode(pcx):
    """The depth indices of a PCX, line after line, `width` each."""
    w = (struct.unpack_from("<H", pcx, 8)[0] + 1 - struct.unpack_from("<H", pcx, 4)[0]) & 0xFFFF
    h = (struct.unpack_from("<H", pcx, 10)[0] + 1) & 0xFFFF
    bpl = struct.unpack_from("<H", pcx, 66)[0]
    stored = max(w, bpl)
    at, pixels = 128, []
    for _ in range(h):
        line = []
        while len(line) < stored:
            b = pcx[at]
            at += 1
            if b < 192:
                line.append(b)
            else:
                line += [pcx[at]] * (b - 192)
                at += 1
        pixels += line[:w]
    return w, h, pixels


def kinds(width, height, seed):
    """Depth maps of a few kinds: noise, a sphere, a gentle zigzag, grain."""
    rnd = random.Random(seed)
    cx, cy, r = width / 2, height / 2, min(width, height) * 0.4
    def sphere(x, y):
        d = ((x - cx) ** 2 + (y - cy) ** 2) / (r * r)
        return int(40 + 215 * math.sqrt(1 - d)) if d < 1 else 20
    return {
        "noise": [[rnd.randrange(256) for _ in range(width)] for _ in range(height)],
        "sphere": [[sphere(x, y) for x in range(width)] for y in range(height)],
        "zigzag": [[2 * abs((x + 7 * y) % 128 - 64) for x in range(width)] for y in range(height)],
        "grain": [[min(255, max(0, sphere(x, y) + rnd.randrange(7) - 3)) for x in range(width)] for y in range(height)],
    }

# ---------------------------------------------------------------- the page


def digest(data):
    return hashlib.sha256(data).hexdigest()


# In the page: converts the file at `name`, and gives its digest or its error.
CONVERT = """const done = arguments[arguments.length - 1];
(async () => {
  const bytes = new Uint8Array(await (await fetch(arguments[0])).arrayBuffer());
  const out = await depthos.convert(bytes);
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", out));
  done({hash: Array.from(hash, (b) => b.toString(16).padStart(2, "0")).join("")});
})().catch((e) => done({error: e.message}));"""

# In the page: the depth map made from the picture at `name`, in base64.
PICTURE = """const done = arguments[arguments.length - 1];
(async () => {
  const blob = await (await fetch(arguments[0])).blob();
  const out = await depthos.fromPicture(blob, {width: arguments[1] || 0});
  let text = ""; for (const b of out) text += String.fromCharCode(b);
  done({pcx: btoa(text)});
})().catch((e) => done({error: e.message}));"""

# In the page: drops the file at `name` on the drop zone, as a person would.
DROP = """const done = arguments[arguments.length - 1];
(async () => {
  const blob = await (await fetch(arguments[0])).blob();
  const file = new File([blob], arguments[1], {type: blob.type});
  const data = new DataTransfer();
  data.items.add(file);
  document.getElementById("drop").dispatchEvent(new DragEvent("drop", {dataTransfer: data, bubbles: true, cancelable: true}));
  done(true);
})().catch((e) => done(e.message));"""

# In the page: waits until the stereogram is shown and both downloads are
# offered, or a failure is shown; gives what the page shows.
SHOWN = """const done = arguments[arguments.length - 1];
const t0 = performance.now();
(function look() {
  const status = document.getElementById("status");
  const png = document.getElementById("png"), pcx = document.getElementById("pcx");
  const result = !document.getElementById("result").hidden && png.href && pcx.href;
  if (result || status.classList.contains("failed") || !document.getElementById("offer").hidden ||
      performance.now() - t0 > 240000) {
    (async () => {
      let hash = null, png0 = null;
      if (result) {
        const bytes = new Uint8Array(await (await fetch(pcx.href)).arrayBuffer());
        hash = Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)), (b) => b.toString(16).padStart(2, "0")).join("");
        png0 = Array.from(new Uint8Array(await (await fetch(png.href)).arrayBuffer()).slice(0, 8));
      }
      done({result: !!result, status: status.textContent, failed: status.classList.contains("failed"),
            offer: !document.getElementById("offer").hidden, hash, png: png0,
            width: document.getElementById("stereogram").width});
    })();
  } else {
    setTimeout(look, 50);
  }
})();"""


# In the page: how the stereogram is shown, once the PNG of what is shown is
# offered: fitted or 1:1, the view button's words, the canvas's width on the
# screen, the result's top in the window, and the PNG in base64.
VIEW = """const done = arguments[arguments.length - 1];
(function look() {
  const png = document.getElementById("png");
  if (!png.href) { setTimeout(look, 20); return; }
  (async () => {
    const bytes = new Uint8Array(await (await fetch(png.href)).arrayBuffer());
    let text = ""; for (const b of bytes) text += String.fromCharCode(b);
    const canvas = document.getElementById("stereogram");
    done({fitted: document.getElementById("pictures").classList.contains("fitted"),
          button: document.getElementById("fit").textContent,
          shownwidth: canvas.getBoundingClientRect().width,
          top: document.getElementById("result").getBoundingClientRect().top,
          windowheight: window.innerHeight, png: btoa(text)});
  })();
})();"""


class Web(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="depthos-web-")
        for name in os.listdir(PAGE):
            if not os.path.isdir(os.path.join(PAGE, name)):
                shutil.copy(os.path.join(PAGE, name), cls.folder)
        cls.server = browser.Served(cls.folder).__enter__()
        cls.browser = browser.Browser().__enter__()
        cls.browser.open(cls.server.url("index.html"))

    @classmethod
    def tearDownClass(cls):
        cls.browser.__exit__(None, None, None)
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def put(self, name, data):
        """Serves data under a fresh name (the browser keeps what it fetched)."""
        Web.served = getattr(Web, "served", 0) + 1
        name = f"{Web.served}-{name}"
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)
        return name

    def native(self, data):
        """What the command line writes for this depth map, or its message."""
        work = tempfile.mkdtemp(prefix="depthos-native-")
        try:
            with open(os.path.join(work, "d.pcx"), "wb") as f:
                f.write(data)
            done = subprocess.run([os.path.join(NATIVE, "depthos"), "d.pcx", "o.pcx"], cwd=work,
                                  capture_output=True, stdin=subprocess.DEVNULL)
            if done.returncode == 0:
                return digest(self.read(os.path.join(work, "o.pcx"))), None
            last = done.stdout.decode().strip("\n").split("\n")[-1]  # the message, after any screen
            return None, last.split(" : ")[0]
        finally:
            shutil.rmtree(work)

    # ------------------------------------------------------------ convert

    def test_convert_gives_the_command_lines_bytes(self):
        maps = {}
        for width, height in ((12, 5), (37, 9), (333, 20), (640, 48), (4096, 24)):
            for kind, lines in kinds(width, height, width).items():
                maps[f"{kind} {width}x{height}"] = depthmap(width, lines)
        for kind, lines in kinds(37, 9, 3).items():
            maps[f"{kind} 37x9 padded"] = depthmap(37, lines, bytesperline=38)
        mkdepthmap = os.path.join(NATIVE, "mkdepthmap")
        if os.access(mkdepthmap, os.X_OK):
            for kind in ("sphere", "terraces", "noise", "photo", "grain"):
                for width, height in ((1999, 150), (4096, 100)):
                    out = os.path.join(self.folder, "made.pcx")
                    subprocess.run([mkdepthmap, kind, str(width), str(height), out], check=True)
                    maps[f"{kind} {width}x{height} (mkdepthmap)"] = self.read(out)
        maps["the sample"] = self.read(os.path.join(os.path.dirname(__file__), "..", "..", "samples", "ring.pcx"))
        for name, data in maps.items():
            with self.subTest(map=name):
                expected, _ = self.native(data)
                got = self.browser.wait(CONVERT, self.put("map.pcx", data))
                self.assertEqual(got.get("hash"), expected, got.get("error"))

    def test_refusals_carry_the_programs_own_messages(self):
        cases = {
            "16 colours": header(24, 1, planes=4, bits=1),
            "too wide": header(5000, 1),
            "too narrow": depthmap(8, [[0] * 8]),
            "no lines": header(24, 0),
            "damaged": depthmap(200, kinds(200, 30, 1)["sphere"])[:3000],
        }
        for name, data in cases.items():
            with self.subTest(refusal=name):
                _, message = self.native(data)
                got = self.browser.wait(CONVERT, self.put("refused.pcx", data))
                self.assertEqual(got.get("error"), message)

    # ------------------------------------------------------------ pictures

    def picture(self, image, name, **save):
        buffer = io.BytesIO()
        image.save(buffer, **save)
        got = self.browser.wait(PICTURE, self.put(name, buffer.getvalue()), 0)
        self.assertNotIn("error", got)
        return decode(base64.b64decode(got["pcx"]))

    def test_pictures_become_depth_maps(self):
        from PIL import Image
        w, h = 37, 9
        points = [(x, y) for y in range(h) for x in range(w)]
        grey = [(x * 7 + y * 29) % 256 for x, y in points]
        image = Image.new("L", (w, h))
        image.putdata(grey)
        self.assertEqual(self.picture(image, "grey.png", format="PNG"), (w, h, grey))

        sixteen = Image.new("I;16", (w, h))
        values = [min(65535, g * 257 + (x * 37) % 257 - 128) for g, (x, _) in zip(grey, points)]
        sixteen.putdata([max(0, v) for v in values])
        self.assertEqual(self.picture(sixteen, "grey16.png", format="PNG"), (w, h, grey), "16 bits scaled, not clipped")

        rgba = Image.new("RGBA", (w, h))
        rgba.putdata([(255, 255, 255, 0) if x < 12 else (g, g, g, 255) for g, (x, _) in zip(grey, points)])
        self.assertEqual(self.picture(rgba, "rgba.png", format="PNG"),
                         (w, h, [0 if x < 12 else g for g, (x, _) in zip(grey, points)]),
                         "transparency that stores white is the far plane")

        # The same depth map, header and all, as depthos-depthmap makes, 16
        # bits of colour and alpha too.
        pictures = {}
        for name, picture in (("grey.png", image), ("grey16.png", sixteen), ("rgba.png", rgba)):
            buffer = io.BytesIO()
            picture.save(buffer, format="PNG")
            pictures[name] = buffer.getvalue()
        keyed = [max(0, v) for v in values]
        pictures["grey16 keyed.png"] = png16(w, h, 0, keyed, struct.pack(">H", keyed[5]))
        rnd = random.Random(5)
        for name, kind, channels in (("rgb16.png", 2, 3), ("rgba16.png", 6, 4), ("greyalpha16.png", 4, 2)):
            samples = [rnd.randrange(65536) for _ in range(w * h * channels)]
            for k in range(0, len(samples), channels * 7):  # some wholly opaque, some wholly clear
                if channels in (2, 4):
                    samples[k + channels - 1] = 65535 if k % 2 else 0
            pictures[name] = png16(w, h, kind, samples)
        for name, data in pictures.items():
            got = self.browser.wait(PICTURE, self.put(name, data), 0)
            self.assertNotIn("error", got, name)
            self.assertEqual(base64.b64decode(got["pcx"]), self.tool(data), name)

        colour = Image.new("RGB", (64, 32))
        colour.putdata([(4 * x, 8 * y, 120) for y in range(32) for x in range(64)])
        buffer = io.BytesIO()
        colour.save(buffer, format="JPEG", quality=95)
        theirs = Image.open(io.BytesIO(buffer.getvalue())).convert("L")
        width, height, ours = self.picture(colour, "photo.jpg", format="JPEG", quality=95)
        self.assertEqual((width, height), (64, 32))
        worst = max(abs(a - b) for a, b in zip(ours, theirs.getdata()))
        self.assertLessEqual(worst, 3, "a JPEG's luminance, as another decoder gives it")

    # ------------------------------------------------------------ the page

    def drop(self, name, data):
        self.assertIs(self.browser.wait(DROP, self.put(name, data), name), True)
        return self.browser.wait(SHOWN)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_the_page_converts_a_dropped_file_and_offers_both_downloads(self):
        from PIL import Image
        self.browser.open(self.server.url("index.html"))
        data = depthmap(640, kinds(640, 120, 7)["grain"])
        shown = self.drop("grain.pcx", data)
        self.assertTrue(shown["result"], shown["status"])
        self.assertEqual(shown["hash"], self.native(data)[0], "the PCX download is the command line's bytes")
        self.assertEqual(shown["png"], [137, 80, 78, 71, 13, 10, 26, 10], "the PNG download is a PNG")
        screenshot = Image.open(io.BytesIO(self.browser.screenshot())).convert("RGB")
        colours = len(set(screenshot.getdata()))
        self.assertGreater(colours, 200, "the screenshot shows the random dots, not a blank page")

    def view(self):
        """How the page shows the stereogram: the view, the button, the
        canvas's width on the screen, where the result lies, and the PNG."""
        return self.browser.wait(VIEW)

    def test_the_view_guide_dots_and_the_palette_png(self):
        from PIL import Image
        self.browser.open(self.server.url("index.html"))
        data = depthmap(300, kinds(300, 100, 5)["sphere"])
        shown = self.drop("small.pcx", data)
        self.assertTrue(shown["result"], shown["status"])
        view = self.view()
        self.assertFalse(view["fitted"], "a stereogram that fits is shown at 1:1")
        self.assertEqual(view["shownwidth"], 300)
        self.assertIn("1:1", view["button"])
        self.assertTrue(0 <= view["top"] < view["windowheight"], "the result comes up into view")
        self.browser.run("document.getElementById('fit').click()")
        view = self.view()
        self.assertTrue(view["fitted"])
        self.assertIn("Fitted", view["button"])
        self.assertLessEqual(view["shownwidth"], 300, "fitted only ever shrinks")
        # The PNG: a palette PNG of the PCX's indices and colours, with the
        # guide dots as shown (on at first), one far-plane repeat apart.
        theirs = Image.open(io.BytesIO(self.nativebytes(data)))
        indices = list(theirs.getdata())
        dotted = Image.open(io.BytesIO(base64.b64decode(view["png"])))
        self.assertEqual(dotted.mode, "P")
        self.assertEqual(dotted.getpalette()[:768], theirs.getpalette()[:768])
        changed = [k for k, (a, b) in enumerate(zip(dotted.getdata(), indices)) if a != b]
        self.assertGreater(len(changed), 0, "the guide dots are drawn")
        xs = sorted({k % 300 for k in changed})
        left = [x for x in xs if x < 150]
        right = [x for x in xs if x >= 150]
        repeat = math.floor(math.floor(math.floor(300 / 12) * 2.5 + 0.5) / 2 + 0.5)
        centres = (sum(left) / len(left), sum(right) / len(right))
        self.assertLessEqual(abs(centres[1] - centres[0] - repeat), 1, "one far-plane repeat apart")
        self.browser.run("document.getElementById('dots').click()")
        plain = Image.open(io.BytesIO(base64.b64decode(self.view()["png"])))
        self.assertEqual(list(plain.getdata()), indices, "without the dots, the PCX's very pixels")
        self.assertLess(len(base64.b64decode(self.view()["png"])), 300 * 100 * 2, "one byte a pixel, packed")
        # A stereogram wider than the window is fitted at first.
        wide = depthmap(4096, kinds(4096, 20, 2)["grain"])
        shown = self.drop("wide.pcx", wide)
        self.assertTrue(shown["result"], shown["status"])
        view = self.view()
        self.assertTrue(view["fitted"])
        self.assertLess(view["shownwidth"], 4096)
        self.assertEqual(shown["hash"], self.native(wide)[0], "the PCX download stays the converter's bytes")

    def tool(self, picture):
        """The depth map depthos-depthmap makes of a picture's bytes."""
        work = tempfile.mkdtemp(prefix="depthos-tool-")
        try:
            with open(os.path.join(work, "picture.png"), "wb") as f:
                f.write(picture)
            subprocess.run(["/usr/bin/python3", TOOL, "picture.png", "depth.pcx"], cwd=work, check=True)
            return self.read(os.path.join(work, "depth.pcx"))
        finally:
            shutil.rmtree(work)

    def nativebytes(self, data):
        """The command line's destination for this depth map."""
        work = tempfile.mkdtemp(prefix="depthos-native-")
        try:
            with open(os.path.join(work, "d.pcx"), "wb") as f:
                f.write(data)
            subprocess.run([os.path.join(NATIVE, "depthos"), "d.pcx", "o.pcx"], cwd=work, check=True,
                           stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            return self.read(os.path.join(work, "o.pcx"))
        finally:
            shutil.rmtree(work)

    def test_a_picture_too_wide_is_offered_scaled_and_one_too_narrow_refused(self):
        from PIL import Image
        self.browser.open(self.server.url("index.html"))
        wide = Image.new("L", (5000, 40), 120)
        buffer = io.BytesIO()
        wide.save(buffer, format="PNG")
        shown = self.drop("wide.png", buffer.getvalue())
        self.assertTrue(shown["offer"], shown["status"])
        self.browser.run("document.getElementById('scale').click()")
        shown = self.browser.wait(SHOWN)
        self.assertTrue(shown["result"], shown["status"])
        self.assertEqual(shown["width"], 4096)
        narrow = Image.new("L", (8, 8), 10)
        buffer = io.BytesIO()
        narrow.save(buffer, format="PNG")
        shown = self.drop("narrow.png", buffer.getvalue())
        self.assertTrue(shown["failed"])
        self.assertEqual(shown["status"], "The image must be 12 to 4096 pixels wide, this one is 8!")

    def test_a_new_file_replaces_the_one_under_way(self):
        self.browser.open(self.server.url("index.html"))
        big = depthmap(4096, kinds(4096, 600, 3)["noise"])
        small = depthmap(100, kinds(100, 30, 4)["sphere"])
        self.assertIs(self.browser.wait(DROP, self.put("big.pcx", big), "big.pcx"), True)
        shown = self.drop("small.pcx", small)
        self.assertTrue(shown["result"], shown["status"])
        self.assertEqual(shown["hash"], self.native(small)[0])
        self.assertEqual(shown["width"], 100)

    def test_opened_from_the_disk_it_says_how_to_serve_it(self):
        self.browser.open("file://" + os.path.join(self.folder, "index.html"))
        self.assertFalse(self.browser.run("return document.getElementById('served').hidden"))
        self.browser.open(self.server.url("index.html"))


def main():
    global PAGE, NATIVE
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PAGE, NATIVE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    why = browser.available()
    try:
        import PIL  # noqa: F401
    except ImportError:
        why = why or "no Pillow (apt-get install python3-pil)"
    if not why and not os.access(os.path.join(NATIVE, "depthos"), os.X_OK):
        why = f"no native build in {NATIVE} to compare with"
    if why:
        print("skipped:", why)
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
