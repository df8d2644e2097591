// page.js - the page: a picture or a depth map dropped or chosen, its
// depth map and stereogram shown, and the stereogram offered for download
// as PCX (the command line's very bytes) and as PNG.
"use strict";

(function () {
  const kMaxWidth = 4096;
  const $ = (id) => document.getElementById(id);
  const status = $("status"), progress = $("progress"), result = $("result");
  let generation = 0;  // the work under way; a newer file makes older work moot
  let urls = [];       // download links to give back

  function say(text, failed = false) {
    status.textContent = text;
    status.classList.toggle("failed", failed);
  }

  // ---------------------------------------------------------------- PCX

  // The size, the lines (stored width) and the palette of a PCX image.
  function readpcx(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const width = (view.getUint16(8, true) + 1 - view.getUint16(4, true)) & 0xffff;
    const height = (view.getUint16(10, true) + 1 - view.getUint16(6, true)) & 0xffff;
    const stored = width % 2 === 1 && view.getUint16(66, true) === width + 1 ? width + 1 : width;
    const pixels = new Uint8Array(width * height);
    let at = 128;
    const line = new Uint8Array(stored + 64);
    for (let y = 0; y < height; ++y) {
      for (let x = 0; x < stored;) {
        const byte = bytes[at++];
        if (byte < 192) {
          line[x++] = byte;
        } else {
          const value = bytes[at++];
          for (let k = 192; k < byte; ++k) if (x < stored) line[x++] = value;
        }
      }
      pixels.set(line.subarray(0, width), y * width);
    }
    let palette = null;
    if (at + 769 <= bytes.length && bytes[bytes.length - 769] === 12) palette = bytes.subarray(bytes.length - 768);
    return { width, height, pixels, palette };
  }

  // Draws a PCX on a canvas: through its palette, or as greys; `pixels`, if
  // given, in the place of its own.
  function draw(canvas, image, withpalette, pixels = image.pixels) {
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext("2d");
    const data = context.createImageData(image.width, image.height);
    const rgba = data.data;
    for (let p = 0; p < pixels.length; ++p) {
      const i = pixels[p];
      if (withpalette && image.palette) {
        rgba[4 * p] = image.palette[3 * i];
        rgba[4 * p + 1] = image.palette[3 * i + 1];
        rgba[4 * p + 2] = image.palette[3 * i + 2];
      } else {
        rgba[4 * p] = rgba[4 * p + 1] = rgba[4 * p + 2] = i;
      }
      rgba[4 * p + 3] = 255;
    }
    context.putImageData(data, 0, 0);
  }

  // ---------------------------------------------------------------- guide dots

  // Two dots above the middle of the stereogram, one far-plane repeat apart:
  // the eyes converge where they see three. The separation of the far plane
  // is the converter's: half the eye separation, which is 2.5 inches with
  // the picture taken as 12 inches wide.
  function farrepeat(width) {
    const dpi = Math.floor(width / 12);
    const eyes = Math.floor(dpi * 2.5 + 0.5);
    return Math.floor(eyes / 2 + 0.5);
  }

  // The dots as indices into the stereogram's own palette: its darkest
  // colour inside a ring of its lightest. Each dot is a list of [x, y, index].
  function guidedots(image) {
    const light = (i) => image.palette[3 * i] * 299 + image.palette[3 * i + 1] * 587 + image.palette[3 * i + 2] * 114;
    let dark = 0, bright = 0;
    for (let i = 1; i < 256; ++i) {
      if (light(i) < light(dark)) dark = i;
      if (light(i) > light(bright)) bright = i;
    }
    const half = farrepeat(image.width) / 2;
    const radius = Math.max(2, Math.round(image.width / 200));
    const y0 = Math.min(image.height - 1, Math.max(radius + 1, Math.round(image.height * 0.04)));
    const points = [];
    for (const x0 of [Math.round(image.width / 2 - half), Math.round(image.width / 2 + half)]) {
      for (let dy = -radius - 1; dy <= radius + 1; ++dy) {
        for (let dx = -radius - 1; dx <= radius + 1; ++dx) {
          const d = dx * dx + dy * dy, x = x0 + dx, y = y0 + dy;
          if (x < 0 || y < 0 || x >= image.width || y >= image.height || d > (radius + 1) * (radius + 1)) continue;
          points.push([x, y, d <= radius * radius ? dark : bright]);
        }
      }
    }
    return points;
  }

  // The stereogram's indices, with the guide dots over them when they are shown.
  function shownindices(image, dots) {
    if (!dots) return image.pixels;
    const pixels = image.pixels.slice();
    for (const [x, y, index] of guidedots(image)) pixels[y * image.width + x] = index;
    return pixels;
  }

  // ---------------------------------------------------------------- PNG

  const crctable = new Uint32Array(256).map((_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = crctable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }
  function chunk(type, data) {
    const out = new Uint8Array(12 + data.length);
    const view = new DataView(out.buffer);
    view.setUint32(0, data.length);
    for (let k = 0; k < 4; ++k) out[4 + k] = type.charCodeAt(k);
    out.set(data, 8);
    view.setUint32(8 + data.length, crc32(out.subarray(4, 8 + data.length)));
    return out;
  }

  // A palette PNG of the indices (each row after its filter byte, none) and
  // the 256 colours: a third the size of the same picture in RGBA.
  async function palettepng(width, height, pixels, palette) {
    const header = new Uint8Array(13);
    const view = new DataView(header.buffer);
    view.setUint32(0, width);
    view.setUint32(4, height);
    header.set([8, 3, 0, 0, 0], 8);  // 8 bits, a palette, deflate, no filter, not interlaced
    const raw = new Uint8Array((width + 1) * height);
    for (let y = 0; y < height; ++y) raw.set(pixels.subarray(y * width, (y + 1) * width), y * (width + 1) + 1);
    const packed = new Uint8Array(await new Response(new Blob([raw]).stream().pipeThrough(new CompressionStream("deflate"))).arrayBuffer());
    const signature = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);
    return new Blob([signature, chunk("IHDR", header), chunk("PLTE", palette), chunk("IDAT", packed), chunk("IEND", new Uint8Array(0))],
      { type: "image/png" });
  }

  function ispcx(bytes) {
    return bytes.length >= 128 && bytes[0] === 10 && bytes[2] === 1;
  }

  // ---------------------------------------------------------------- the work

  async function depthmapof(file, mine) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (ispcx(bytes)) return bytes;
    let width = 0;
    try {
      const bitmap = await createImageBitmap(file);
      width = bitmap.width;
      bitmap.close();
    } catch (failure) {
      throw new Error("This file is neither a picture this browser reads nor a PCX depth map.");
    }
    let scaled = 0;
    if (width > kMaxWidth) {
      scaled = await offer(width, mine);
      if (!scaled) return null;
    }
    say("Making the depth map…");
    return depthos.fromPicture(file, { width: scaled });
  }

  // Offers to scale a picture wider than the converter takes; the width
  // to scale it to, or 0 if another file came first.
  function offer(width, mine) {
    return new Promise((resolve) => {
      $("offertext").textContent = `This picture is ${width.toLocaleString("en")} pixels wide; ` +
        "DEPTHOS takes at most 4,096.";
      $("offer").hidden = false;
      say("");
      const button = $("scale");
      button.focus();
      button.onclick = () => {
        $("offer").hidden = true;
        resolve(mine === generation ? kMaxWidth : 0);
      };
      const check = setInterval(() => {
        if (mine !== generation) {
          clearInterval(check);
          resolve(0);
        }
      }, 200);
    });
  }

  async function handle(file) {
    const mine = ++generation;
    depthos.cancel();  // a newer file replaces what is under way
    $("offer").hidden = true;
    result.hidden = true;
    progress.hidden = true;
    say(`Reading ${file.name}…`);
    try {
      const depth = await depthmapof(file, mine);
      if (!depth || mine !== generation) return;
      progress.value = 0;
      progress.hidden = false;
      say("Making the stereogram…");
      const stereogram = await depthos.convert(depth, {
        onprogress: (line, height) => {
          if (mine === generation) progress.value = Math.floor((line * 100) / height);
        },
      });
      if (mine !== generation) return;
      show(depth, stereogram, file.name);
    } catch (failure) {
      if (mine !== generation) return;
      progress.hidden = true;
      say(failure.message, true);
    }
  }

  let shown = null;  // the stereogram shown: its image and its name

  // Draws the stereogram, with the guide dots if they are on, and offers
  // the PNG of what is shown.
  function drawstereogram() {
    const { image, base } = shown;
    const pixels = shownindices(image, $("dots").checked);
    draw($("stereogram"), image, true, pixels);
    const png = $("png");
    png.removeAttribute("href");
    const mine = shown;
    palettepng(image.width, image.height, pixels, image.palette).then((blob) => {
      if (mine !== shown) return;
      png.href = URL.createObjectURL(blob);
      png.download = `${base}-stereogram.png`;
      urls.push(png.href);
    });
  }

  // 1:1, or fitted to the window, which only ever shrinks a picture; the
  // button says which view is on.
  function setview(fitted) {
    $("pictures").classList.toggle("fitted", fitted);
    $("fit").setAttribute("aria-pressed", String(fitted));
    $("fit").textContent = fitted ? "Fitted to the window: show at 1:1" : "Shown at 1:1: fit to the window";
  }

  function show(depth, stereogram, name) {
    for (const url of urls) URL.revokeObjectURL(url);
    urls = [];
    const image = readpcx(stereogram);
    shown = { image, base: name.replace(/\.[^.]*$/, "") || "stereogram" };
    draw($("depth"), readpcx(depth), false);
    const pcx = $("pcx");
    pcx.href = URL.createObjectURL(new Blob([stereogram], { type: "image/x-pcx" }));
    pcx.download = `${shown.base}-stereogram.pcx`;
    urls.push(pcx.href);
    drawstereogram();
    progress.hidden = true;
    result.hidden = false;
    // At 1:1 where it fits beside its depth map, else fitted; then in view.
    setview(image.width > $("stereogram").parentElement.parentElement.clientWidth);
    result.scrollIntoView({ block: "start" });
    say(`Done: ${name}, ${image.width} × ${image.height}.`);
  }

  // ---------------------------------------------------------------- the page

  if (window.location.protocol === "file:") {
    $("served").hidden = false;
    $("drop").hidden = true;
    return;
  }

  const drop = $("drop");
  drop.addEventListener("dragover", (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (event) => {
    event.preventDefault();
    event.stopPropagation();  // (the window's own handler would take it again)
    drop.classList.remove("over");
    const file = event.dataTransfer && event.dataTransfer.files[0];
    if (file) handle(file);
  });
  drop.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      $("file").click();
    }
  });
  $("file").addEventListener("change", (event) => {
    const file = event.target.files[0];
    if (file) handle(file);
    event.target.value = "";
  });
  $("fit").addEventListener("click", () => setview(!$("pictures").classList.contains("fitted")));
  $("dots").addEventListener("change", () => {
    if (shown) drawstereogram();
  });
  // The whole window takes a drop, too.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => {
    event.preventDefault();
    const file = event.dataTransfer && event.dataTransfer.files[0];
    if (file) handle(file);
  });
})();
