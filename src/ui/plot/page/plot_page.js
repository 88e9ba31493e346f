// The plot page script: the body of an async function whose one parameter is `dravik`. The
// program fills the four constants once, starts it in the page and sends it one batch of
// [element id, attribute, value] updates per frame; it applies them, draws the spectrogram rows,
// keeps the cursor, readout and balls under the mouse, and answers each batch with the number of
// batches applied so far, so the program keeps only one batch in flight.
const MIN = __MIN__; // Hz at the left edge of a frequency panel
const MAX = __MAX__; // Hz at the right edge
const PRE = __PRE__; // ms shown before the direct sound
const IR_MS = __IR_MS__; // end of the impulse-response axis when the plot carries none

// Spectrogram colours from the floor to the top of the range; the lower half stays dark.
const STOPS = [
  [0, 0, 24],
  [0, 0, 110],
  [0, 40, 200],
  [0, 170, 220],
  [0, 200, 90],
  [230, 230, 0],
  [255, 60, 0],
  [255, 255, 255],
];
const BALL_CLASSES = ["mag", "phase", "coh", "rta", "spectrogram"];

let last = null; // the last mouse position, in client coordinates
let complained = false;
let applied = 0;

// One console error per page load: a bad item must neither stop the loop nor flood the console.
function complain(where, error) {
  if (complained) return;
  complained = true;
  console.error("plot update failed", where, error);
}

const clamp01 = (v) => Math.min(Math.max(v, 0), 1);
// A value that rounds to zero reads without a sign: "-0.0 dB" looks like a reading below zero.
const unsigned = (text) => (/^-0*\.?0*$/.test(text) ? text.slice(1) : text);
// The writers put the first row at the left edge and the last at the right edge.
const rowAt = (count, x) => Math.floor(x * (count - 1) + 0.5);

function freqText(x) {
  const f = MIN * Math.pow(MAX / MIN, x);
  return f >= 1000 ? (f / 1000).toFixed(2) + " kHz" : f.toFixed(0) + " Hz";
}

// The picture is a canvas twice as tall as the rows kept, in a clipping box: each row is written
// twice, h rows apart, with one row of pixels, and the canvas is moved so the box shows the newest
// h rows, newest at the top, all from one piece of canvas (two pieces would show a seam).
// Handing the engines the whole picture each row cost milliseconds.
function drawRow(pic, bottom, top, levels) {
  const canvas = pic.querySelector("canvas");
  const w = canvas.width;
  const h = canvas.height / 2;
  let ring = pic._ring;
  if (!ring) {
    // A canvas marked as read often stays in memory: written a row at a time, that is far
    // cheaper than one the engine keeps on the graphics card.
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    ring = pic._ring = { ctx, line: ctx.createImageData(w, 1), newest: 0 };
  }
  const range = Math.max(top - bottom, 1);
  const rows = pic._rows || (pic._rows = []);
  rows.unshift(levels);
  if (rows.length > h) rows.length = h;
  const px = ring.line.data;
  const n = levels.length;
  for (let c = 0; c < w; c++) {
    const t = (c / (w - 1)) * (n - 1);
    const i = Math.min(Math.floor(t), n - 2);
    const f = t - i;
    const level = levels[i] + (levels[i + 1] - levels[i]) * f;
    let s = (level - bottom) / range;
    if (!Number.isFinite(s)) s = 0;
    const x = clamp01(s) * 7;
    const k = Math.min(Math.floor(x), 6);
    const g = x - k;
    for (let ch = 0; ch < 3; ch++) {
      const a = STOPS[k][ch];
      px[c * 4 + ch] = Math.floor(a + (STOPS[k + 1][ch] - a) * g + 0.5);
    }
    px[c * 4 + 3] = 255;
  }
  ring.newest = (ring.newest + h - 1) % h;
  ring.ctx.putImageData(ring.line, 0, ring.newest);
  ring.ctx.putImageData(ring.line, 0, ring.newest + h);
  // In percent of the canvas's own height, twice the box's.
  canvas.style.transform = `translateY(${(-50 * ring.newest) / h}%)`;
}

// "tag|bottom|top|seconds per row|levels": a tag drawn already, no levels or an unreadable range
// draw nothing, so a row sent in several batches scrolls the picture once.
function spectrogramRow(pic, value) {
  const [tag, bottomText, topText, secs, levelsText] = String(value).split("|");
  const bottom = parseFloat(bottomText);
  const top = parseFloat(topText);
  if (tag === pic.dataset.tag || !levelsText) return;
  if (!Number.isFinite(bottom) || !Number.isFinite(top)) return;
  pic.dataset.tag = tag;
  pic.dataset.rowSecs = secs;
  drawRow(pic, bottom, top, levelsText.split(",").map(parseFloat));
}

function apply(item) {
  const [id, attr, value] = item;
  const el = document.getElementById(id);
  if (!el) return; // a panel that is off, or the other view
  if (attr === "data-row") spectrogramRow(el, value);
  // The plot is re-sent whole now and then: setting a path to its own value would still have
  // the engine lay it out and paint it again.
  else if (el.getAttribute(attr) !== value) el.setAttribute(attr, value);
}

// Splits `text` at `sep` and takes the row under x; none with fewer than two rows.
function hoverRow(text, sep, x) {
  const rows = (text || "").split(sep);
  if (rows.length < 2) return null;
  const row = rows[rowAt(rows.length, x)];
  return row ? row : null;
}

function readoutAt(pos, target) {
  const plot = document.getElementById("tf-plot");
  const hovered = pos && target && target.closest ? target.closest(".tf-panel") : null;
  const panels = document.querySelectorAll(".tf-panel");
  if (!hovered || !plot) {
    for (const p of panels)
      for (const e of p.querySelectorAll(".tf-cursor, .tf-readout, .tf-ball"))
        e.classList.remove("on");
    return;
  }
  const box = hovered.getBoundingClientRect();
  let x = clamp01((pos.x - box.left) / box.width);
  if (!Number.isFinite(x)) x = 0;
  let text = "";
  const balls = {};
  const cls = hovered.classList;
  if (cls.contains("ir")) {
    const levels = (plot.getAttribute("data-ir") || "").split(",");
    let post = parseFloat(plot.getAttribute("data-ir-ms"));
    if (!Number.isFinite(post)) post = IR_MS;
    if (levels.length >= 2) {
      const level = levels[rowAt(levels.length, x)];
      text = unsigned((x * (PRE + post) - PRE).toFixed(1)) + " ms  " + unsigned(level) + " dB";
    }
  } else if (cls.contains("spectrogram")) {
    text = freqText(x);
    const pic = hovered.querySelector(".tf-spectrogram");
    const canvas = pic && pic.querySelector("canvas");
    const rows = pic && pic._rows;
    if (canvas && rows && rows.length >= 1) {
      const cbox = pic.getBoundingClientRect();
      const yf = clamp01((pos.y - cbox.top) / cbox.height) || 0;
      const r = Math.min(Math.floor((yf * canvas.height) / 2), rows.length - 1);
      const row = rows[r];
      const v = row[rowAt(row.length, x)];
      const secs = parseFloat(pic.dataset.rowSecs) || 0;
      text += "  " + unsigned(v.toFixed(1)) + " dB  " + (r * secs).toFixed(1) + " s ago";
      balls.spectrogram = ((cbox.top - box.top + yf * cbox.height) / box.height) * 1000;
    }
    const rta = hoverRow(plot.getAttribute("data-rta"), ";", x);
    if (rta) balls.rta = rta.split(",")[1];
  } else if (cls.contains("rta")) {
    const row = hoverRow(plot.getAttribute("data-rta"), ";", x);
    if (row) {
      const [level, y] = row.split(",");
      text = freqText(x) + "  " + unsigned(level) + " dB";
      balls.rta = y;
    }
  } else {
    const rows = (plot.getAttribute("data-pts") || "").split(";");
    const row = rows.length >= 2 ? rows[rowAt(rows.length, x)] : null;
    // An empty row is a point not measured: said so, without a ball.
    if (row === "") text = freqText(x) + "  —";
    if (row) {
      const [mag, phase, coh, ym, yp, yc, spread] = row.split(",");
      text = freqText(x) + "  " + unsigned(mag) + " dB";
      if (spread) text += " (Δ " + spread + " dB)";
      text += "  " + unsigned(phase) + "°  coh " + coh;
      balls.mag = ym;
      balls.phase = yp;
      balls.coh = yc;
    }
  }
  const left = x * 100 + "%";
  const hoveredIr = cls.contains("ir");
  for (const p of panels) {
    const cursor = p.querySelector(".tf-cursor");
    const readout = p.querySelector(".tf-readout");
    if (!cursor || !readout) continue;
    // The impulse-response panel shares the cursor only with itself; the frequency panels share
    // it among themselves.
    const shared = p.classList.contains("ir") === hoveredIr;
    cursor.classList.toggle("on", shared);
    if (shared) cursor.style.left = left;
    readout.classList.toggle("on", p === hovered && text !== "");
    if (p === hovered) {
      readout.textContent = text;
      readout.style.left = left;
      readout.classList.toggle("flip", x > 0.5);
    }
    const ball = p.querySelector(".tf-ball");
    if (!ball) continue;
    const kind = BALL_CLASSES.find((c) => p.classList.contains(c) && balls[c] !== undefined);
    ball.classList.toggle("on", shared && kind !== undefined);
    if (kind !== undefined) {
      ball.style.left = left;
      ball.style.top = parseFloat(balls[kind]) / 10 + "%";
    }
  }
}

function guarded(where, fn) {
  try {
    fn();
  } catch (error) {
    complain(where, error);
  }
}

function clear() {
  last = null;
  guarded("refresh", () => readoutAt(null, null));
}

document.addEventListener("mousemove", (e) => {
  last = { x: e.clientX, y: e.clientY };
  guarded("refresh", () => readoutAt(last, e.target));
});
// Engines do not always send "mouseleave" when the pointer leaves the window; the other two
// cover it.
document.addEventListener("mouseleave", clear);
document.addEventListener("mouseout", (e) => {
  if (!e.relatedTarget) clear();
});
window.addEventListener("blur", clear);

// A stored curve is a line a pixel or two wide: a click on the magnitude or phase panel within a
// few pixels of one counts as a click on it, handed to that curve's own listener.
const NEAR_PX = 8;

// The height (0..1000) at x of a path written as "M x y L x y …" runs, or null where it draws
// nothing.
function curveY(d, x) {
  let prev = null;
  for (const m of d.matchAll(/([ML])(-?[\d.]+) (-?[\d.]+)/g)) {
    const px = parseFloat(m[2]);
    const py = parseFloat(m[3]);
    if (m[1] === "L" && prev && prev[0] <= x && x <= px)
      return px > prev[0] ? prev[1] + ((py - prev[1]) * (x - prev[0])) / (px - prev[0]) : py;
    prev = [px, py];
  }
  return null;
}

function nearestStored(square, pos) {
  const box = square.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0)) return null;
  const x = ((pos.x - box.left) / box.width) * 1000;
  let best = null;
  let bestPx = NEAR_PX;
  for (const path of square.querySelectorAll("path.stored")) {
    const y = curveY(path.getAttribute("d") || "", x);
    if (y === null) continue;
    const px = Math.abs(box.top + (y / 1000) * box.height - pos.y);
    if (px <= bestPx) {
      best = path;
      bestPx = px;
    }
  }
  return best;
}

let handing = false;
window.addEventListener(
  "click",
  (e) => {
    if (handing) return;
    guarded("click", () => {
      const t = e.target;
      if (!t || !t.closest || (t.matches && t.matches("path.stored"))) return;
      const square = t.closest("#tf-plot .tf-panel.mag > svg, #tf-plot .tf-panel.phase > svg");
      if (!square) return;
      const path = nearestStored(square, { x: e.clientX, y: e.clientY });
      if (!path) return;
      e.stopPropagation();
      handing = true;
      try {
        path.dispatchEvent(new MouseEvent("click", e));
      } finally {
        handing = false;
      }
    });
  },
  { capture: true },
);

// Axis labels thin out where they would meet: a larger text scale grows them while the lines
// they label stay apart by the same share of the panel. Along each axis the first label and
// every k-th after it stay, for the smallest k at which the kept ones stand at least half a
// label's height apart; the last (the axis's end) stays too, in place of the kept one before it
// when the two would meet. The others are hidden but keep their boxes, so they are measured
// again when sizes change.
function keptLabels(boxes, gap) {
  const n = boxes.length;
  const apart = (a, b) => boxes[b][0] - boxes[a][1] >= gap;
  for (let k = 1; k < n; k++) {
    const at = [];
    for (let i = 0; i < n; i += k) at.push(i);
    if (at[at.length - 1] !== n - 1) {
      if (at.length > 1 && !apart(at[at.length - 1], n - 1)) at.pop();
      at.push(n - 1);
    }
    if (at.every((i, j) => j === 0 || apart(at[j - 1], i)))
      return boxes.map((_, i) => at.includes(i));
  }
  return boxes.map((_, i) => i === 0);
}

function thinAxis(labels, horizontal) {
  if (labels.length < 2) return;
  const boxes = labels.map((l) => {
    const r = l.getBoundingClientRect();
    return horizontal ? [r.left, r.right] : [r.top, r.bottom];
  });
  // Nothing laid out yet (a hidden page): leave every label as it is.
  if (boxes.every(([a, b]) => a === b)) return;
  const height = Math.max(...labels.map((l) => l.getBoundingClientRect().height));
  const kept = keptLabels(boxes, height / 2);
  labels.forEach((l, i) => l.classList.toggle("thin", !kept[i]));
}

const observed = new WeakSet();
const resized = typeof ResizeObserver === "function" ? new ResizeObserver(() => thinAll()) : null;

function thinAll() {
  guarded("labels", () => {
    for (const p of document.querySelectorAll(".tf-panel")) {
      const x = [...p.querySelectorAll(":scope > .tf-label.x")];
      const y = [...p.querySelectorAll(":scope > .tf-label.y")];
      // A label grows with the text scale while its panel may keep its size: both are watched.
      for (const el of [p, ...x, ...y])
        if (resized && !observed.has(el)) {
          observed.add(el);
          resized.observe(el);
        }
      thinAxis(x, true);
      thinAxis(y, false);
    }
  });
}

// Panels and labels come and go with the view; their text changes with the impulse response's
// length. One pass after each burst of such changes.
let thinning = null;
const touchesLabels = (m) => {
  const t = m.target.nodeType === 1 ? m.target : m.target.parentElement;
  // The readout follows the mouse: its text never moves a label.
  if (t && t.closest(".tf-readout")) return false;
  if (t && t.closest(".tf-panel")) return true;
  return [...m.addedNodes].some(
    (n) => n.nodeType === 1 && (n.matches(".tf-panel") || !!n.querySelector(".tf-panel")),
  );
};
const changes = new MutationObserver((list) => {
  if (thinning || !list.some(touchesLabels)) return;
  thinning = setTimeout(() => {
    thinning = null;
    thinAll();
  }, 0);
});
changes.observe(document.body, { childList: true, characterData: true, subtree: true });
window.addEventListener("resize", thinAll);
thinAll();

for (;;) {
  const batch = await dravik.recv();
  for (const item of Array.isArray(batch) ? batch : []) {
    guarded(Array.isArray(item) ? item[0] : item, () => apply(item));
  }
  // The curves moved under a mouse that stands still.
  guarded("refresh", () => {
    if (last) readoutAt(last, document.elementFromPoint(last.x, last.y));
  });
  applied += 1;
  dravik.send(applied);
}
