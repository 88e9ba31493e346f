// The plot page script in jsdom, with a stub `dravik`, a stub layout (each element's box from its
// "data-rect" attribute: left, top, width, height), `elementFromPoint` over those boxes and a
// canvas whose 2D context keeps its pixels in memory.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..", "..", "..", "..");
// jsdom is the one the framework's page tests use (dravik/page/package-lock.json).
const { JSDOM } = createRequire(join(repo, "dravik", "page", "package.json"))("jsdom");

const template = readFileSync(join(here, "..", "plot_page.js"), "utf8");

// The script as the window starts it.
export function filledScript({ min = 20, max = 20000, pre = 2, irMs = 40 } = {}) {
  return template
    .replaceAll("__MIN__", String(min))
    .replaceAll("__MAX__", String(max))
    .replaceAll("__PRE__", String(pre))
    .replaceAll("__IR_MS__", String(irMs));
}

function rectOf(el) {
  const [left, top, width, height] = (el.getAttribute("data-rect") || "0,0,0,0")
    .split(",")
    .map(Number);
  return { left, top, width, height, x: left, y: top, right: left + width, bottom: top + height };
}

// The 2D context of a canvas: RGBA bytes, row after row.
function fakeContext(canvas) {
  const px = () => {
    const size = canvas.width * canvas.height * 4;
    if (!canvas._pixels || canvas._pixels.length !== size)
      canvas._pixels = new Uint8ClampedArray(size);
    return canvas._pixels;
  };
  return {
    createImageData: (w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
    getImageData(x, y, w, h) {
      const p = px();
      const data = new Uint8ClampedArray(w * h * 4);
      for (let r = 0; r < h; r++)
        data.set(
          p.subarray(((y + r) * canvas.width + x) * 4, ((y + r) * canvas.width + x + w) * 4),
          r * w * 4,
        );
      return { width: w, height: h, data };
    },
    putImageData(img, x, y) {
      const p = px();
      for (let r = 0; r < img.height; r++)
        p.set(
          img.data.subarray(r * img.width * 4, (r + 1) * img.width * 4),
          ((y + r) * canvas.width + x) * 4,
        );
    },
  };
}

// [r, g, b, a] of a canvas pixel.
export function pixel(canvas, x, y) {
  const i = (y * canvas.width + x) * 4;
  return Array.from(canvas._pixels.subarray(i, i + 4));
}

// [r, g, b, a] of the pixel a box shows at (x, y): its canvas is twice as tall as the box and
// moved by its "translateY(p%)", as the engines would show it; clear where it is not drawn.
export function shown(box, x, y) {
  const canvas = box.querySelector("canvas");
  const m = /^translateY\((-?[\d.e+-]+)%\)$/.exec(canvas.style.transform);
  const offset = m ? (Number(m[1]) / 100) * canvas.height : 0;
  const row = Math.round(y - offset);
  if (!canvas._pixels || row < 0 || row >= canvas.height) return [0, 0, 0, 0];
  return pixel(canvas, x, row);
}

// A page with `body` and the script running; `apply(batch)` sends one batch and waits for its
// acknowledgement.
export async function plotPage(body, constants) {
  const dom = new JSDOM(`<!DOCTYPE html><html><body>${body}</body></html>`, {
    runScripts: "outside-only",
    pretendToBeVisual: true,
  });
  const window = dom.window;
  window.Element.prototype.getBoundingClientRect = function () {
    return rectOf(this);
  };
  window.document.elementFromPoint = (x, y) => {
    let found = null;
    for (const el of window.document.querySelectorAll("[data-rect]")) {
      const r = rectOf(el);
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) found = el;
    }
    return found;
  };
  window.HTMLCanvasElement.prototype.getContext = function () {
    return (this._ctx ||= fakeContext(this));
  };
  const errors = [];
  window.console.error = (...args) => errors.push(args);

  const queue = [];
  let waiting = null;
  const acks = [];
  const dravik = {
    recv: () =>
      new Promise((resolve) => {
        if (queue.length) resolve(queue.shift());
        else waiting = resolve;
      }),
    send: (v) => acks.push(v),
  };
  const run = window.eval(`(async function (dravik) {\n${filledScript(constants)}\n})`);
  run(dravik).catch((e) => errors.push(["script ended", e]));

  const settle = async (count) => {
    for (let i = 0; i < 100 && acks.length < count; i++) await new Promise(setImmediate);
    if (acks.length < count) throw new Error("the page did not acknowledge the batch");
  };
  return {
    window,
    document: window.document,
    acks,
    errors,
    async apply(batch) {
      const expected = acks.length + 1;
      if (waiting) {
        const w = waiting;
        waiting = null;
        w(batch);
      } else queue.push(batch);
      await settle(expected);
    },
    move(x, y) {
      const target = window.document.elementFromPoint(x, y) || window.document.body;
      target.dispatchEvent(
        new window.MouseEvent("mousemove", { clientX: x, clientY: y, bubbles: true }),
      );
    },
    el: (sel) => window.document.querySelector(sel),
  };
}
