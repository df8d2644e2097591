// depthos-worker.js - the page's Web Worker: converts depth maps with the
// converter built as WebAssembly, and makes depth maps from pictures, off
// the page's own thread. It answers depthos.js's messages:
//
//   {id, kind: "convert", bytes}          -> {id, bytes} | {id, error}
//                                            and {id, progress: [line, height]} meanwhile
//   {id, kind: "picture", blob, width}    -> {id, bytes} | {id, error}
//   {id, kind: "memory"}                  -> {id, memory}: the converter's bytes of memory
//
// A depth map made from a picture is a 256-colour PCX whose palette index is
// the depth of each pixel: grey level is depth (white near, black far), a
// colour picture counts by its luminance, 16 bits are scaled to 8, not
// clipped, and transparent pixels lie on the far plane, whatever colour they
// store: the picture is laid over black.
"use strict";

importScripts("depthos-wasm.js");

let module = null;  // the converter, once loaded

function converter() {
  if (!module) {
    module = createDepthosModule({ locateFile: (file) => new URL(file, self.location.href).href });
  }
  return module;
}

// ---------------------------------------------------------------- converting

async function convert(id, bytes) {
  const m = await converter();
  let shown = -1;
  m.onprogress = (line, height) => {
    // Once for every hundredth of the lines, and at the end.
    const share = Math.floor((line * 100) / height);
    if (share !== shown) {
      shown = share;
      self.postMessage({ id, progress: [line, height] });
    }
  };
  const at = m._malloc(Math.max(1, bytes.length));
  m.HEAPU8.set(bytes, at);
  const out = m._depthos_web_convert(at, bytes.length);
  m._free(at);
  m.onprogress = null;
  const size = m._depthos_web_size(out);
  if (size === 0) {
    const message = m.UTF8ToString(m._depthos_web_message(out));
    m._depthos_web_free(out);
    throw new Error(message);
  }
  const result = m.HEAPU8.slice(m._depthos_web_bytes(out), m._depthos_web_bytes(out) + size);
  m._depthos_web_free(out);
  return result;
}

// ---------------------------------------------------------------- pictures

// Luminance of a colour, as the usual grey conversion weighs it (ITU-R 601).
function luma(r, g, b) {
  return (r * 19595 + g * 38470 + b * 7471 + 0x8000) >>> 16;
}

// A grey image as a PCX depth map: the 128-byte header, each line run-length
// encoded (stored an even number of bytes long, as PCX lines are, the
// padding pixel on the far plane, in a packet of its own as Pillow writes
// it, so that depthos-depthmap makes the same file), and the palette of the
// 256 greys.
function pcxof(grey, width, height) {
  const stored = width + (width & 1);
  const out = [];
  const header = new Uint8Array(128);
  const words = new DataView(header.buffer);
  header.set([10, 5, 1, 8]);  // PCX, version 5, run-length encoded, 8 bits a pixel
  words.setUint16(8, width - 1, true);
  words.setUint16(10, height - 1, true);
  words.setUint16(12, 72, true);
  words.setUint16(14, 72, true);
  header[65] = 1;  // one colour plane
  words.setUint16(66, stored, true);
  words.setUint16(68, 1, true);
  out.push(header);
  const line = new Uint8Array(stored);
  const packed = new Uint8Array(2 * stored);
  for (let y = 0; y < height; ++y) {
    line.set(grey.subarray(y * width, (y + 1) * width));
    let n = 0;
    for (let x = 0; x < width;) {
      const v = line[x];
      let run = 1;
      while (x + run < width && line[x + run] === v && run < 63) ++run;
      if (run > 1 || v >= 192) packed[n++] = 192 + run;
      packed[n++] = v;
      x += run;
    }
    if (stored > width) packed[n++] = 0;
    out.push(packed.slice(0, n));
  }
  const palette = new Uint8Array(769);
  palette[0] = 12;
  for (let i = 0; i < 256; ++i) palette.fill(i, 1 + 3 * i, 4 + 3 * i);
  out.push(palette);
  const size = out.reduce((sum, part) => sum + part.length, 0);
  const pcx = new Uint8Array(size);
  let at = 0;
  for (const part of out) {
    pcx.set(part, at);
    at += part.length;
  }
  return pcx;
}

// A PNG of 16 bits a sample, decoded here in full: the browser's own
// decoder gives 8 bits. Null for any other picture, and for an interlaced
// one (rare at 16 bits), which the browser then decodes.
async function png16(bytes) {
  const signature = [137, 80, 78, 71, 13, 10, 26, 10];
  if (bytes.length < 33 || signature.some((b, i) => bytes[i] !== b)) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let width = 0, height = 0, depth = 0, type = 0, interlace = 0, transparent = null;
  const data = [];
  for (let at = 8; at + 12 <= bytes.length;) {
    const length = view.getUint32(at);
    const name = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (name === "IHDR") {
      width = view.getUint32(at + 8);
      height = view.getUint32(at + 12);
      depth = body[8];
      type = body[9];
      interlace = body[12];
      if (depth !== 16 || interlace !== 0) return null;
    } else if (name === "tRNS") {
      transparent = body;
    } else if (name === "IDAT") {
      data.push(body);
    } else if (name === "IEND") {
      break;
    }
    at += 12 + length;
  }
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[type];
  if (!channels || width === 0 || height === 0) return null;
  const inflated = new Uint8Array(
    await new Response(new Blob(data).stream().pipeThrough(new DecompressionStream("deflate"))).arrayBuffer());
  const bpp = 2 * channels;
  const stride = width * bpp;
  if (inflated.length < height * (stride + 1)) throw new Error("The picture's data ends too soon");
  // Undo each line's filter (PNG's None, Sub, Up, Average and Paeth).
  const rows = new Uint8Array(height * stride);
  for (let y = 0; y < height; ++y) {
    const filter = inflated[y * (stride + 1)];
    const from = inflated.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = rows.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : new Uint8Array(stride);
    for (let i = 0; i < stride; ++i) {
      const a = i >= bpp ? row[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
      let p = 0;
      if (filter === 1) p = a;
      else if (filter === 2) p = b;
      else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      row[i] = (from[i] + p) & 255;
    }
  }
  const key = transparent && transparent.length >= 2 * (channels === 1 ? 1 : 3)
    ? Array.from({ length: transparent.length / 2 }, (_, k) => (transparent[2 * k] << 8) | transparent[2 * k + 1])
    : null;
  // As depthos-depthmap (Pillow) takes them: grey alone at 16 bits, scaled
  // and rounded, its transparent value on the far plane; a colour or an
  // alpha at 8 bits (the high byte of each sample), laid over black and
  // weighed by luminance with Pillow's own rounding.
  const grey = new Uint8Array(width * height);
  const sample = (i) => (rows[i] << 8) | rows[i + 1];
  for (let p = 0; p < width * height; ++p) {
    const i = p * bpp;
    if (channels === 1) {
      const value = sample(i);
      grey[p] = key && value === key[0] ? 0 : Math.floor(value / 257 + 0.5);
      continue;
    }
    let r, g, b, alpha = 255;
    if (channels === 2) {
      r = g = b = rows[i];
      alpha = rows[i + 2];
    } else {
      r = rows[i], g = rows[i + 2], b = rows[i + 4];
      if (channels === 4) alpha = rows[i + 6];
      else if (key && sample(i) === key[0] && sample(i + 2) === key[1] && sample(i + 4) === key[2]) alpha = 0;
    }
    grey[p] = luma(overblack(r, alpha), overblack(g, alpha), overblack(b, alpha));
  }
  return { width, height, grey };
}

// A colour channel of opacity `alpha` (0 to 255) laid over black, as
// Pillow's alpha_composite rounds it (7 bits of precision, a division by
// 255 by shifts).
function overblack(value, alpha) {
  if (alpha === 0) return 0;
  const t = value * alpha * 128 + (0x80 << 7);
  return (((t >>> 8) + t) >>> 8) >>> 7;
}

// Any other picture the browser decodes, laid over black on a canvas, at its
// own width or scaled to `width`.
async function decoded(blob, width) {
  const bitmap = await createImageBitmap(blob, { colorSpaceConversion: "none" });
  const w = width || bitmap.width;
  const h = width ? Math.max(1, Math.round((bitmap.height * width) / bitmap.width)) : bitmap.height;
  const canvas = new OffscreenCanvas(w, h);
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.fillStyle = "#000";
  context.fillRect(0, 0, w, h);
  context.imageSmoothingQuality = "high";
  context.drawImage(bitmap, 0, 0, w, h);
  bitmap.close();
  const rgba = context.getImageData(0, 0, w, h).data;
  const grey = new Uint8Array(w * h);
  for (let p = 0; p < w * h; ++p) grey[p] = luma(rgba[4 * p], rgba[4 * p + 1], rgba[4 * p + 2]);
  return { width: w, height: h, grey };
}

async function picture(blob, width) {
  let image = null;
  if (!width) image = await png16(new Uint8Array(await blob.arrayBuffer()));
  if (!image) {
    try {
      image = await decoded(blob, width);
    } catch (failure) {
      throw new Error("The picture cannot be read: " + (failure && failure.message ? failure.message : failure));
    }
  }
  return pcxof(image.grey, image.width, image.height);
}

// ---------------------------------------------------------------- messages

self.onmessage = async (event) => {
  const { id, kind } = event.data;
  if (kind === "memory") {
    self.postMessage({ id, memory: module ? (await module).HEAPU8.length : 0 });
    return;
  }
  try {
    const bytes = kind === "convert"
      ? await convert(id, new Uint8Array(event.data.bytes))
      : await picture(event.data.blob, event.data.width);
    self.postMessage({ id, bytes }, [bytes.buffer]);
  } catch (failure) {
    self.postMessage({ id, error: failure && failure.message ? failure.message : String(failure) });
  }
};
