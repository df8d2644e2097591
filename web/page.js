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

  // Draws a PCX on a canvas: through its palette, or as greys.
  function draw(canvas, image, withpalette) {
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext("2d");
    const data = context.createImageData(image.width, image.height);
    const rgba = data.data;
    for (let p = 0; p < image.pixels.length; ++p) {
      const i = image.pixels[p];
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

  function show(depth, stereogram, name) {
    for (const url of urls) URL.revokeObjectURL(url);
    urls = [];
    draw($("stereogram"), readpcx(stereogram), true);
    draw($("depth"), readpcx(depth), false);
    const base = name.replace(/\.[^.]*$/, "") || "stereogram";
    const pcx = $("pcx"), png = $("png");
    pcx.href = URL.createObjectURL(new Blob([stereogram], { type: "image/x-pcx" }));
    pcx.download = `${base}-stereogram.pcx`;
    urls.push(pcx.href);
    png.removeAttribute("href");
    $("stereogram").toBlob((blob) => {
      png.href = URL.createObjectURL(blob);
      png.download = `${base}-stereogram.png`;
      urls.push(png.href);
    }, "image/png");
    progress.hidden = true;
    result.hidden = false;
    say(`Done: ${name}, ${$("stereogram").width} × ${$("stereogram").height}.`);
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
  $("fit").addEventListener("click", () => {
    const fitted = $("pictures").classList.toggle("fitted");
    $("fit").setAttribute("aria-pressed", String(fitted));
  });
  // The whole window takes a drop, too.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => {
    event.preventDefault();
    const file = event.dataTransfer && event.dataTransfer.files[0];
    if (file) handle(file);
  });
})();
