// The plot page script: batches applied in order, spectrogram rows, the readout, cursor and balls
// under the mouse, and one acknowledgement per batch.
import { test } from "node:test";
import assert from "node:assert/strict";
import { plotPage, shown } from "./plot_page.mjs";

const parts = (cls) =>
  `<div class="tf-cursor"></div>${cls === "ir" ? "" : '<div class="tf-ball"></div>'}` +
  `<div class="tf-readout"></div>`;

// Panels 1000 px wide from the left edge, so a client x of 500 is the middle of each.
const PLOT =
  `<div id="tf-plot">` +
  `<div class="tf-panel ir" data-rect="0,0,1000,100">${parts("ir")}</div>` +
  `<div class="tf-panel mag" data-rect="0,100,1000,100">` +
  `<svg><path id="tf-mag" d=""></path></svg>${parts()}</div>` +
  `<div class="tf-panel phase" data-rect="0,200,1000,100">${parts()}</div>` +
  `<div class="tf-panel rta" data-rect="0,300,1000,100">${parts()}</div>` +
  `<div class="tf-panel spectrogram" data-rect="0,400,1000,300">` +
  `<div id="tf-spectrogram" class="tf-spectrogram" data-rect="0,450,1000,200">` +
  `<canvas width="8" height="6"></canvas></div>` +
  `${parts()}</div>` +
  `<div class="tf-fill-cell" id="tf-fill-0"></div>` +
  `</div>`;

const on = (el) => el.classList.contains("on");
const panel = (page, kind) => page.el(`.tf-panel.${kind}`);
const part = (page, kind, what) => panel(page, kind).querySelector(`.tf-${what}`);

// A client x at which the frequency axis reads f.
const xOf = (f) => (Math.log(f / 20) / Math.log(1000)) * 1000;

// "data-pts" rows: magnitude, phase, coherence, the three ball heights and the spread.
const pts = (rows) => rows.map((r) => r.join(",")).join(";");

test("items apply in order, a missing id is skipped, two failures make one console error", async () => {
  const page = await plotPage(PLOT);
  await page.apply([
    ["tf-mag", "d", "M0 0"],
    ["tf-nowhere", "d", "M1 1"],
    ["tf-mag", "d", "M0 500L1000 500"],
    ["tf-fill-0", "style", "--fill: 0.25"],
  ]);
  assert.equal(page.el("#tf-mag").getAttribute("d"), "M0 500L1000 500");
  assert.equal(page.el("#tf-fill-0").getAttribute("style"), "--fill: 0.25");
  // A row for an element without a canvas fails, and so does an item that is no array.
  await page.apply([["tf-fill-0", "data-row", "1|0|100|0.1000|1,2"], 7, ["tf-mag", "d", "M2 2"]]);
  await page.apply([["tf-fill-0", "data-row", "2|0|100|0.1000|1,2"]]);
  assert.equal(page.el("#tf-mag").getAttribute("d"), "M2 2", "the loop went on after a failure");
  assert.equal(page.errors.length, 1);
  assert.equal(page.errors[0][0], "plot update failed");
  assert.equal(page.errors[0][1], "tf-fill-0");
  await page.apply("not a batch");
  assert.deepEqual(page.acks, [1, 2, 3, 4], "one acknowledgement per batch, counted");
});

test("a value the element holds already is not set again; a new one is", async () => {
  const page = await plotPage(PLOT);
  await page.apply([
    ["tf-mag", "d", "M0 500L1000 500"],
    ["tf-fill-0", "style", "--fill: 0.25"],
  ]);
  const touched = [];
  new page.window.MutationObserver((list) => {
    for (const m of list) touched.push([m.target.id, m.attributeName]);
  }).observe(page.el("#tf-plot"), { subtree: true, attributes: true });
  await page.apply([
    ["tf-mag", "d", "M0 500L1000 500"],
    ["tf-fill-0", "style", "--fill: 0.50"],
  ]);
  await new Promise(setImmediate);
  assert.deepEqual(touched, [["tf-fill-0", "style"]]);
  // An attribute set to the empty text is set, not taken for one that is missing.
  await page.apply([["tf-plot", "data-pts", ""]]);
  assert.equal(page.el("#tf-plot").getAttribute("data-pts"), "");
});

test("spectrogram rows: drawn once per tag at the top, scrolled down, never stored", async () => {
  const page = await plotPage(PLOT);
  const pic = page.el("#tf-spectrogram");
  // Eight columns from two levels: the floor at the left edge, the top at the right edge.
  await page.apply([["tf-spectrogram", "data-row", "7|-100.0|0.0|0.1000|-100.0,0.0"]]);
  assert.equal(pic.getAttribute("data-row"), null);
  assert.equal(pic.dataset.tag, "7");
  assert.equal(pic.dataset.rowSecs, "0.1000");
  assert.deepEqual(shown(pic, 0, 0), [0, 0, 24, 255], "the floor colour");
  assert.deepEqual(shown(pic, 7, 0), [255, 255, 255, 255], "white at the top of the range");
  // Column 3 of 7 lies at 3/7 of the range: stop 3 exactly.
  await page.apply([["tf-spectrogram", "data-row", "8|-70.0|0.0|0.1000|-40.0,-40.0"]]);
  assert.deepEqual(shown(pic, 3, 0), [0, 170, 220, 255], "a middle stop");
  assert.deepEqual(shown(pic, 7, 1), [255, 255, 255, 255], "the first row moved down");
  // The same tag again, an empty level list, or an unreadable range draw nothing.
  for (const value of [
    "8|-70.0|0.0|0.1000|0.0,0.0",
    "9|-70.0|0.0|0.1000|",
    "9|NaN|0.0|0.1000|0.0",
    "9|-70|inf|0.1000|0.0",
    "9",
  ])
    await page.apply([["tf-spectrogram", "data-row", value]]);
  assert.equal(pic._rows.length, 2);
  assert.equal(pic.dataset.tag, "8");
  // A level that is no number, and a row of one level, take the floor colour.
  await page.apply([["tf-spectrogram", "data-row", "10|-70.0|0.0|0.1000|NaN,NaN"]]);
  assert.deepEqual(shown(pic, 5, 0), [0, 0, 24, 255]);
  await page.apply([["tf-spectrogram", "data-row", "11|-70.0|0.0|0.1000|0.0"]]);
  assert.deepEqual(shown(pic, 5, 0), [0, 0, 24, 255]);
  assert.equal(pic._rows.length, 3, "as many rows as the picture has pixel rows");
  assert.deepEqual(Array.from(pic._rows[0]), [0]);
  assert.deepEqual(shown(pic, 3, 2), [0, 170, 220, 255], "row 8 is now the bottom one");
  // Round the ring and more: the last three rows, newest at the top.
  const stops = [];
  for (let k = 0; k < 8; k++) {
    const level = (-70 + 10 * k).toFixed(1);
    await page.apply([
      ["tf-spectrogram", "data-row", `${20 + k}|-70.0|0.0|0.1000|${level},${level}`],
    ]);
    stops.push([0, 1, 2].map((y) => shown(pic, 4, y)));
  }
  assert.deepEqual(stops[7], [
    [255, 255, 255, 255],
    [255, 60, 0, 255],
    [230, 230, 0, 255],
  ]);
  // Every row shows the rows drawn last, wherever the ring stood.
  for (let k = 1; k < 8; k++) assert.deepEqual(stops[k].slice(1), stops[k - 1].slice(0, 2));
  assert.equal(page.errors.length, 0);
});

test("frequency readouts name the frequency, the row's texts and the spread", async () => {
  const page = await plotPage(PLOT);
  // Three rows: 20 Hz, 632 Hz and 20 kHz.
  const rows = [
    ["-1.0", "10", "0.50", "100", "200", "300", ""],
    ["-3.2", "45", "0.98", "550", "375", "20", ""],
    ["2.0", "-90", "1.00", "450", "750", "0", "1.5"],
  ];
  await page.apply([["tf-plot", "data-pts", pts(rows)]]);
  const cases = [
    [0, "20 Hz  -1.0 dB  10°  coh 0.50"],
    [xOf(999.6), "1000 Hz  -3.2 dB  45°  coh 0.98"],
    [xOf(1000.001), "1.00 kHz  -3.2 dB  45°  coh 0.98"],
    [999.999, "20.00 kHz  2.0 dB (Δ 1.5 dB)  -90°  coh 1.00"],
  ];
  for (const [x, text] of cases) {
    page.move(x, 150);
    assert.equal(part(page, "mag", "readout").textContent, text);
  }
  // The pointer in the right half flips the readout; the balls stand at their rows' heights.
  assert.ok(part(page, "mag", "readout").classList.contains("flip"));
  assert.equal(part(page, "mag", "ball").style.top, "45%");
  assert.equal(part(page, "phase", "ball").style.top, "75%");
  page.move(100, 150);
  assert.ok(!part(page, "mag", "readout").classList.contains("flip"));
  assert.equal(part(page, "mag", "readout").style.left, "10%");
  assert.equal(part(page, "phase", "cursor").style.left, "10%");
  assert.ok(on(part(page, "mag", "readout")));
  assert.ok(!on(part(page, "phase", "readout")), "the readout shows in the hovered panel only");
});

test("cursors: the impulse-response panel shares one only with itself", async () => {
  const page = await plotPage(PLOT);
  await page.apply([
    [
      "tf-plot",
      "data-pts",
      pts([
        ["0", "0", "1", "500", "500", "0", ""],
        ["0", "0", "1", "500", "500", "0", ""],
      ]),
    ],
    ["tf-plot", "data-ir", "-60,-3,-20"],
  ]);
  page.move(500, 150);
  const cursors = (p) =>
    ["ir", "mag", "phase", "rta", "spectrogram"].filter((k) => on(part(p, k, "cursor")));
  assert.deepEqual(cursors(page), ["mag", "phase", "rta", "spectrogram"]);
  assert.ok(on(part(page, "mag", "ball")) && on(part(page, "phase", "ball")));
  assert.ok(!on(part(page, "rta", "ball")), "no spectrum row, no spectrum ball");
  page.move(500, 50);
  assert.deepEqual(cursors(page), ["ir"]);
  assert.ok(!on(part(page, "mag", "ball")));
});

test("impulse-response readouts on the axis from -PRE to data-ir-ms or the fallback", async () => {
  const page = await plotPage(PLOT);
  await page.apply([["tf-plot", "data-ir", "-60,-3,-20"]]);
  page.move(0, 50);
  assert.equal(part(page, "ir", "readout").textContent, "-2.0 ms  -60 dB");
  page.move(999.999, 50);
  assert.equal(part(page, "ir", "readout").textContent, "40.0 ms  -20 dB", "no data-ir-ms: 40");
  await page.apply([["tf-plot", "data-ir-ms", "40"]]);
  page.move(0, 50);
  assert.equal(part(page, "ir", "readout").textContent, "-2.0 ms  -60 dB");
  await page.apply([["tf-plot", "data-ir-ms", "10"]]);
  page.move(500, 50);
  assert.equal(part(page, "ir", "readout").textContent, "4.0 ms  -3 dB");
  // A single level shows nothing.
  await page.apply([["tf-plot", "data-ir", "-60"]]);
  page.move(500, 50);
  assert.equal(on(part(page, "ir", "readout")), false);
});

test("a value that rounds to zero reads without a sign; small ones keep theirs", async () => {
  const page = await plotPage(PLOT);
  await page.apply([
    [
      "tf-plot",
      "data-pts",
      pts([
        ["-0.0", "-0", "1.00", "500", "500", "0", ""],
        ["-0.1", "-1", "1.00", "500", "500", "0", ""],
      ]),
    ],
    ["tf-plot", "data-ir", "-0,-0,-12"],
    ["tf-plot", "data-ir-ms", "2"],
    ["tf-plot", "data-rta", "-0.0,500;-0.0,500"],
    ["tf-spectrogram", "data-row", "1|-100.0|0.0|0.1000|-0.04,-0.04"],
  ]);
  const cases = [
    ["mag", 0, 150, "20 Hz  0.0 dB  0°  coh 1.00"],
    ["mag", 999.999, 150, "20.00 kHz  -0.1 dB  -1°  coh 1.00"],
    // -2 ms + 0.4999 × 4 ms is -0.0004 ms.
    ["ir", 499.9, 50, "0.0 ms  0 dB"],
    ["rta", 0, 350, "20 Hz  0.0 dB"],
    ["spectrogram", 0, 460, "20 Hz  0.0 dB  0.0 s ago"],
  ];
  for (const [kind, x, y, text] of cases) {
    page.move(x, y);
    assert.equal(part(page, kind, "readout").textContent, text, kind);
  }
});

test("one row shows no readout and no ball, but the cursor still stands", async () => {
  const page = await plotPage(PLOT);
  await page.apply([["tf-plot", "data-pts", pts([["-1", "0", "1", "500", "500", "0", ""]])]]);
  page.move(500, 150);
  assert.ok(on(part(page, "mag", "cursor")));
  assert.ok(!on(part(page, "mag", "readout")));
  assert.ok(!on(part(page, "mag", "ball")));
});

test("a point not measured reads a dash with no ball; a measured one beside it reads", async () => {
  const page = await plotPage(PLOT);
  await page.apply([["tf-plot", "data-pts", "-1.0,5,0.90,510,486,100,;"]]);
  page.move(999.999, 150);
  assert.equal(part(page, "mag", "readout").textContent, "20.00 kHz  —");
  assert.ok(on(part(page, "mag", "readout")));
  assert.ok(!on(part(page, "mag", "ball")) && !on(part(page, "phase", "ball")));
  page.move(0, 150);
  assert.equal(part(page, "mag", "readout").textContent, "20 Hz  -1.0 dB  5°  coh 0.90");
  assert.ok(on(part(page, "mag", "ball")));
});

test("the spectrogram reads its cell and row age; both balls follow", async () => {
  const page = await plotPage(PLOT);
  await page.apply([
    ["tf-spectrogram", "data-row", "1|-100.0|0.0|0.2000|-10.0,-20.0"],
    ["tf-spectrogram", "data-row", "2|-100.0|0.0|0.2000|-30.0,-40.0"],
    ["tf-plot", "data-rta", "-12.5,125;-30.0,300"],
  ]);
  // The last row drawn is only tag 2: one batch item after the other, tag 1 below it.
  assert.equal(page.el("#tf-spectrogram")._rows.length, 2);
  // Canvas rows are 200/3 px high from y 450: y 530 is pixel row 1, drawn one row earlier.
  page.move(100, 530);
  assert.equal(part(page, "spectrogram", "readout").textContent, "40 Hz  -10.0 dB  0.2 s ago");
  assert.ok(on(part(page, "spectrogram", "ball")));
  assert.equal(part(page, "spectrogram", "ball").style.top, "43.333333333333336%");
  assert.ok(on(part(page, "rta", "ball")), "the spectrum ball at that frequency's level");
  assert.equal(part(page, "rta", "ball").style.top, "12.5%");
  page.move(900, 350);
  assert.equal(part(page, "rta", "readout").textContent, "10.02 kHz  -30.0 dB");
  assert.equal(part(page, "rta", "ball").style.top, "30%");
  assert.ok(!on(part(page, "spectrogram", "ball")), "hovering the spectrum lights its ball only");
});

test("the readout follows new data under a still mouse, and clears when the mouse goes", async () => {
  const page = await plotPage(PLOT);
  const row = (mag, y) => [mag, "0", "1", y, "500", "0", ""];
  await page.apply([["tf-plot", "data-pts", pts([row("1.0", "100"), row("1.0", "100")])]]);
  page.move(250, 150);
  assert.equal(part(page, "mag", "ball").style.top, "10%");
  await page.apply([["tf-plot", "data-pts", pts([row("-6.0", "800"), row("-6.0", "800")])]]);
  assert.equal(part(page, "mag", "ball").style.top, "80%", "the ball followed without a move");
  assert.match(part(page, "mag", "readout").textContent, /-6\.0 dB/);

  const lit = () => page.document.querySelectorAll(".on").length;
  const clears = [
    () => page.document.dispatchEvent(new page.window.MouseEvent("mouseleave")),
    () =>
      page.document.body.dispatchEvent(
        new page.window.MouseEvent("mouseout", { bubbles: true, relatedTarget: null }),
      ),
    () => page.window.dispatchEvent(new page.window.FocusEvent("blur")),
  ];
  for (const clear of clears) {
    page.move(250, 150);
    assert.ok(lit() > 0);
    clear();
    assert.equal(lit(), 0);
    // Forgotten: the next batch lights nothing.
    await page.apply([["tf-plot", "data-pts", pts([row("1.0", "100"), row("1.0", "100")])]]);
    assert.equal(lit(), 0);
  }
  // A mouseout to another element of the page is no leaving.
  page.move(250, 150);
  part(page, "mag", "readout").dispatchEvent(
    new page.window.MouseEvent("mouseout", { bubbles: true, relatedTarget: page.el("#tf-mag") }),
  );
  assert.ok(lit() > 0);
  assert.equal(page.errors.length, 0);
});

test("a click a few pixels from a stored curve is handed to that curve, once", async () => {
  // The magnitude panel's square spans y 100..200: a path height of 500 is y 150.
  const body =
    `<div id="root"><div id="tf-plot">` +
    `<div class="tf-panel mag" data-rect="0,100,1000,100"><svg data-rect="0,100,1000,100">` +
    `<line id="grid" data-rect="0,100,1000,100"></line>` +
    `<path id="tf-mag" class="tf-trace"></path>` +
    `<path id="a" class="tf-trace stored c0"></path>` +
    `<path id="b" class="tf-trace stored c1"></path></svg>` +
    `<div id="handle" data-rect="290,140,20,20"></div></div>` +
    `<div class="tf-panel coh" data-rect="0,200,1000,100"><svg data-rect="0,200,1000,100">` +
    `<path id="tf-coh" class="tf-coh"></path></svg></div>` +
    `</div></div>`;
  const page = await plotPage(body);
  await page.apply([
    ["a", "d", "M0 500L1000 500"],
    ["b", "d", "M0 0L500 0M600 900L1000 900"],
    ["tf-mag", "d", "M0 550L1000 550"],
  ]);
  // What the framework's own listener on its root sees: the target of each click.
  const seen = [];
  page.el("#root").addEventListener("click", (e) => seen.push(e.target.id), { capture: true });
  const click = (target, x, y) =>
    page
      .el(target)
      .dispatchEvent(
        new page.window.MouseEvent("click", { clientX: x, clientY: y, bubbles: true }),
      );
  const cases = [
    ["#grid", 300, 155, "a"], // 5 px from a
    ["#grid", 300, 103, "b"], // 3 px from b, 47 from a
    ["#tf-mag", 300, 156, "a"], // on the live curve, nearer a than 8 px
    ["#grid", 300, 170, "grid"], // 20 px from a: a click on the plot
    ["#grid", 550, 101, "grid"], // b draws nothing there
    ["#a", 300, 150, "a"], // on the curve itself: as it came
    ["#handle", 300, 150, "handle"], // the overlay above the square keeps its clicks
    ["#tf-coh", 300, 250, "tf-coh"], // another panel's curves are not stored ones
  ];
  for (const [target, x, y, want] of cases) {
    seen.length = 0;
    click(target, x, y);
    assert.deepEqual(seen, [want], `${target} at ${x},${y}`);
  }
  assert.equal(page.errors.length, 0);
});

// Labels `texts` along an axis, each `size` px long (and 10 px across), their centres `step` px
// apart from `start`; the first sits on the start and the last ends on the axis's end, as the
// style sheet places them.
function axisLabels(axis, texts, start, step, size) {
  const last = texts.length - 1;
  return texts
    .map((t, i) => {
      const centre = start + i * step;
      const from = i === 0 ? centre : i === last ? centre - size : centre - size / 2;
      const rect = axis === "x" ? `${from},100,${size},10` : `0,${from},30,${size}`;
      return `<div class="tf-label ${axis}" data-rect="${rect}">${t}</div>`;
    })
    .join("");
}
const hidden = (page, axis) =>
  [...page.document.querySelectorAll(`.tf-label.${axis}`)].map((l) => l.classList.contains("thin"));
// The pass runs from a timer the page's mutation observer starts: a few turns of the loop.
const settled = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 10));
};

test("axis labels thin out as they grow against their spacing, and come back as they shrink", async () => {
  // Nine times 50 px apart on a 400 px impulse-response axis: 28 px labels leave 22 px between
  // them; at 1.5 text scale 42 px leave 8, under half a 15 px label's height.
  const times = ["0 ms", "5 ms", "10 ms", "15 ms", "20 ms", "25 ms", "30 ms", "35 ms", "40 ms"];
  const page = await plotPage(
    `<div class="tf-panel ir" data-rect="0,0,400,100">${axisLabels("x", times, 0, 50, 28)}</div>`,
  );
  await settled();
  assert.deepEqual(hidden(page, "x"), Array(9).fill(false), "the normal scale keeps them all");

  const grow = (size, height) => {
    const labels = [...page.document.querySelectorAll(".tf-label.x")];
    labels.forEach((l, i) => {
      const centre = i * 50;
      const from = i === 0 ? centre : i === 8 ? centre - size : centre - size / 2;
      l.setAttribute("data-rect", `${from},100,${size},${height}`);
    });
    // A text change starts a pass, as a new impulse-response length does.
    labels[0].textContent = "0 ms";
  };
  grow(42, 15);
  await settled();
  assert.deepEqual(
    hidden(page, "x"),
    [false, true, false, true, false, true, false, true, false],
    "every other one, the end kept",
  );

  // Larger still: 70 px labels need every third one apart, and the end takes the place of the
  // last kept one (35 ms) that it would meet.
  grow(70, 20);
  await settled();
  assert.deepEqual(hidden(page, "x"), [false, true, true, false, true, true, true, true, false]);

  grow(28, 10);
  await settled();
  assert.deepEqual(hidden(page, "x"), Array(9).fill(false));
});

test("level labels thin along the height; a panel not laid out is left alone", async () => {
  // Phase labels 25 px apart down a 100 px panel: 15 px tall labels nearly touch.
  const phase = ["180°", "90°", "0°", "-90°", "-180°"];
  const page = await plotPage(
    `<div class="tf-panel phase" data-rect="0,0,400,100">${axisLabels("y", phase, 0, 25, 15)}</div>` +
      `<div class="tf-panel coh">${phase.map((t) => `<div class="tf-label y">${t}</div>`).join("")}</div>`,
  );
  await settled();
  assert.deepEqual(hidden(page, "y").slice(0, 5), [false, true, false, true, false]);
  assert.deepEqual(hidden(page, "y").slice(5), Array(5).fill(false), "no boxes: nothing hidden");
});
