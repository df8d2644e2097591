// depthos.js - DEPTHOS in the browser: loading this script defines
//
//   depthos.convert(bytes, {onprogress})  a Promise of the stereogram's bytes
//                                         for a depth-map PCX: the very bytes
//                                         the command line writes; rejected
//                                         with an Error whose message is the
//                                         program's own
//   depthos.fromPicture(blob, {width})    a Promise of a depth-map PCX made
//                                         from any picture the browser
//                                         decodes (scaled to `width` pixels
//                                         wide, if given)
//   depthos.cancel()                      stops what is under way; its
//                                         Promises are rejected
//   depthos.memory()                      a Promise of the bytes of memory
//                                         the converter holds now
//
// The work is done in a Web Worker (depthos-worker.js, beside this script),
// so that the page stays responsive. onprogress(line, height) is called as
// the lines are made, and with the height at the end.
"use strict";

(function () {
  const here = document.currentScript ? document.currentScript.src : window.location.href;
  const workerurl = new URL("depthos-worker.js", here).href;
  let worker = null;
  let next = 1;
  const waiting = new Map();  // id -> {resolve, reject, onprogress}

  function start() {
    if (worker) return worker;
    worker = new Worker(workerurl);
    worker.onmessage = (event) => {
      const { id, bytes, error, progress, memory } = event.data;
      const job = waiting.get(id);
      if (!job) return;
      if (progress) {
        if (job.onprogress) job.onprogress(progress[0], progress[1]);
        return;
      }
      waiting.delete(id);
      if (error !== undefined) job.reject(new Error(error));
      else if (memory !== undefined) job.resolve(memory);
      else job.resolve(new Uint8Array(bytes));
    };
    worker.onerror = (event) => {
      event.preventDefault();
      cancel("The converter could not run: " + (event.message || "its script did not load"));
    };
    return worker;
  }

  function ask(message, transfer, onprogress) {
    return new Promise((resolve, reject) => {
      const id = next++;
      waiting.set(id, { resolve, reject, onprogress });
      start().postMessage({ id, ...message }, transfer);
    });
  }

  function cancel(why) {
    if (worker) worker.terminate();
    worker = null;
    const jobs = [...waiting.values()];
    waiting.clear();
    for (const job of jobs) job.reject(new Error(why || "The conversion was stopped"));
  }

  function bytesof(source) {
    if (source instanceof Uint8Array) return source.slice();
    if (source instanceof ArrayBuffer) return new Uint8Array(source.slice(0));
    if (ArrayBuffer.isView(source)) return new Uint8Array(source.buffer.slice(source.byteOffset, source.byteOffset + source.byteLength));
    throw new TypeError("depthos.convert takes the bytes of a PCX file");
  }

  window.depthos = {
    convert(source, options = {}) {
      let bytes;
      try {
        bytes = bytesof(source);
      } catch (failure) {
        return Promise.reject(failure);
      }
      return ask({ kind: "convert", bytes: bytes.buffer }, [bytes.buffer], options.onprogress);
    },
    fromPicture(blob, options = {}) {
      if (!(blob instanceof Blob)) return Promise.reject(new TypeError("depthos.fromPicture takes a Blob or a File"));
      return ask({ kind: "picture", blob, width: options.width || 0 }, []);
    },
    cancel() {
      cancel();
    },
    memory() {
      return ask({ kind: "memory" }, []);
    },
  };
})();
