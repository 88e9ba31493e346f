// The event texts a real engine's page sends (DRAVIK_ENGINE: chromium or webkit) read by the
// shell's C++ event reader (KV_PAGE_EVENT_READER), one test per kind of event data. Chromium gets
// trusted input from playwright; events that input cannot give are made by the engine itself
// (observers, focus, editing, media, images, details, animations) and the rest are dispatched
// with the engine's own event constructors, so every member is the engine's.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { engineName, runInPage, withChromiumPage } from "../../../dravik/page/engines/engine.mjs";

const engine = engineName();

// In the page: the interpreter on a page with one element per family of events, its event
// bodies kept in `window.sentEvents` as the texts the shell is sent.
function buildEventPage() {
  const root = document.createElement("div");
  document.body.appendChild(root);
  const style = document.createElement("style");
  style.textContent = "@keyframes dravik-pulse { from { opacity: 1 } to { opacity: 0.5 } }";
  document.head.appendChild(style);
  const interpreter = new window.dravik.EditInterpreter();
  interpreter.mount(root);
  const sent = (window.sentEvents = []);
  // Observer events are the engine's own; the others say whether the input was real.
  let trusted = true;
  const handle = interpreter.handleEvent.bind(interpreter);
  interpreter.handleEvent = (event) => {
    trusted = event.isTrusted;
    try {
      return handle(event);
    } finally {
      trusted = true;
    }
  };
  interpreter.postEventSync = (body) => {
    sent.push({
      text: JSON.stringify(body),
      trusted,
      kind: window.dravik.eventKinds.get(body.name),
    });
    return { preventDefault: false };
  };
  window.eventInterpreter = interpreter;
  const b = new window.DravikBatch(1);
  b.element(1, "div").attr(1, "style", "width: 100px; height: 50px; overflow: auto");
  b.element(2, "div").attr(2, "style", "height: 500px").append(1, [2]);
  b.element(3, "img").attr(3, "src", "missing-image.png");
  b.element(4, "form");
  b.element(5, "input").attr(5, "name", "q").attr(5, "value", "abc").append(4, [5]);
  b.element(6, "details");
  b.element(7, "summary").text(8, "more").append(7, [8]).append(6, [7]);
  b.element(9, "dialog");
  b.element(10, "div").attr(10, "style", "width: 20px; height: 20px; transition: width 30ms");
  b.element(11, "audio").attr(11, "src", "missing-sound.wav");
  b.element(12, "button").attr(12, "draggable", "true");
  b.attr(12, "style", "width: 80px; height: 30px").text(13, "target").append(12, [13]);
  b.element(14, "div").attr(14, "style", "width: 80px; height: 30px");
  b.text(15, "drop here").append(14, [15]);
  b.append(0, [1, 3, 4, 6, 9, 10, 11, 12, 14]);
  const listen = {
    1: ["resize", "visible", "scroll", "mounted"],
    3: ["error"],
    4: ["reset"],
    5: ["focus", "blur", "input", "change", "select", "keydown", "compositionstart", "copy"],
    6: ["toggle"],
    9: ["cancel"],
    10: ["animationstart", "animationend", "transitionend"],
    11: ["loadstart", "emptied", "abort"],
    12: ["click", "auxclick", "mousemove", "pointermove", "contextmenu", "wheel", "touchstart"],
    14: ["dragover", "drop"],
  };
  for (const [id, names] of Object.entries(listen)) for (const n of names) b.listen(Number(id), n);
  interpreter.applyBatch(b.bytes());
}

// In the page: whatever kind has not been sent yet is made by the engine or, failing that,
// dispatched through its constructor; resolves to the texts sent.
async function produceEvents() {
  const sent = window.sentEvents;
  const interpreter = window.eventInterpreter;
  const node = (id) => interpreter.nodes.get(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const seen = (name) => sent.some((s) => JSON.parse(s.text).name === name);
  const settle = async (names) => {
    for (let t = 0; t < 2000 && !names.every(seen); t += 20) await sleep(20);
  };
  const unless = (name, target, make) => {
    if (!seen(name)) target.dispatchEvent(make());
  };
  const at = (el, dx, dy) => {
    const r = el.getBoundingClientRect();
    return { clientX: r.left + dx, clientY: r.top + dy, screenX: 100.5, screenY: 200.25 };
  };
  const init = { bubbles: true, cancelable: true, composed: true };

  const input = node(5);
  input.focus();
  document.execCommand("insertText", false, "d");
  input.select();
  try {
    document.execCommand("copy");
  } catch {
    // a refused copy leaves the event to the constructor
  }
  unless("keydown", input, () => new KeyboardEvent("keydown", { ...init, key: "a", code: "KeyA" }));
  unless(
    "compositionstart",
    input,
    () => new CompositionEvent("compositionstart", { ...init, data: "ä" }),
  );
  unless("copy", input, () => new ClipboardEvent("copy", init));
  input.blur();
  unless("change", input, () => new Event("change", init));
  node(4).reset();
  node(6).open = true;
  const dialog = node(9);
  dialog.showModal();
  if (dialog.requestClose) dialog.requestClose();
  await settle(["cancel"]);
  unless("cancel", dialog, () => new Event("cancel", { cancelable: true }));
  dialog.close();
  const pulse = node(10);
  pulse.style.animation = "dravik-pulse 30ms";
  getComputedStyle(pulse).width;
  pulse.style.width = "30px";
  node(1).scrollTop = 10;

  const button = node(12);
  unless("click", button, () => new MouseEvent("click", { ...init, ...at(button, 10.5, 5.25) }));
  unless(
    "pointermove",
    button,
    () =>
      new PointerEvent("pointermove", {
        ...init,
        ...at(button, 12.75, 6.5),
        button: -1,
        pointerId: 1,
        pointerType: "mouse",
        isPrimary: true,
        pressure: 0,
      }),
  );
  unless(
    "wheel",
    button,
    () => new WheelEvent("wheel", { ...init, ...at(button, 3, 4), deltaY: 120 }),
  );
  unless("touchstart", button, () => {
    const { clientX, clientY, screenX, screenY } = at(button, 5.5, 6.5);
    // WebKit makes touch points only through the document.
    const point = document.createTouch
      ? document.createTouch(
          window,
          button,
          1,
          clientX,
          clientY,
          screenX,
          screenY,
          2.5,
          2.5,
          0,
          0.5,
        )
      : new Touch({
          identifier: 1,
          target: button,
          clientX,
          clientY,
          screenX,
          screenY,
          radiusX: 2.5,
          radiusY: 2.5,
          force: 0.5,
        });
    const list = document.createTouchList ? document.createTouchList(point) : [point];
    return new TouchEvent("touchstart", {
      ...init,
      touches: list,
      targetTouches: list,
      changedTouches: list,
    });
  });
  unless("drop", node(14), () => {
    const transfer = new DataTransfer();
    transfer.setData("text/plain", "hi");
    transfer.items.add(
      new File(["abc"], "a.txt", { type: "text/plain", lastModified: 1700000000000 }),
    );
    return new DragEvent("drop", { ...init, ...at(node(14), 2, 3), dataTransfer: transfer });
  });
  await settle(["resize", "visible", "scroll", "error", "select", "toggle", "loadstart"]);
  await settle(["animationend", "transitionend"]);
  // WebKit without a media backend starts no load.
  unless("loadstart", node(11), () => new Event("loadstart"));
  return JSON.stringify(sent);
}

async function chromiumEvents() {
  return withChromiumPage(null, async (page, context) => {
    await page.evaluate(buildEventPage);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true });
    const button = page.locator("button");
    await button.click({ position: { x: 10, y: 5 } });
    await button.click({ button: "middle" });
    await button.click({ button: "right" });
    const box = await button.boundingBox();
    await page.mouse.move(box.x + 12, box.y + 6, { steps: 2 });
    await page.mouse.wheel(0, 120);
    await cdp.send("Input.dispatchTouchEvent", {
      type: "touchStart",
      touchPoints: [{ x: box.x + 5, y: box.y + 6, radiusX: 2, radiusY: 2, force: 0.5 }],
    });
    await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
    await button.dragTo(page.locator("button + div"));
    await page.locator("input").focus();
    await page.keyboard.press("End");
    await page.keyboard.type("x");
    await page.evaluate(() => window.eventInterpreter.nodes.get(9).showModal());
    await page.keyboard.press("Escape");
    await page.evaluate(() => window.eventInterpreter.nodes.get(9).close());
    return page.evaluate(produceEvents);
  });
}

const sent = JSON.parse(
  engine === "chromium"
    ? await chromiumEvents()
    : await runInPage(
        engine,
        `${buildEventPage}\n${produceEvents}\nbuildEventPage();\nreturn produceEvents();`,
      ),
);

// Every text through the C++ reader at once.
const reader = process.env.KV_PAGE_EVENT_READER;
if (!reader) throw new Error("KV_PAGE_EVENT_READER names the C++ event reader");
const run = spawnSync(reader, { input: sent.map((s) => s.text).join("\n") + "\n" });
if (run.status !== 0) throw new Error(`the event reader failed: ${run.stderr}`);
const answers = run.stdout
  .toString()
  .trim()
  .split("\n")
  .map((line) => JSON.parse(line));

// The 21 kinds of event data the shell reads.
const kinds = [
  "Animation",
  "Cancel",
  "Clipboard",
  "Composition",
  "Drag",
  "Focus",
  "Form",
  "Image",
  "Keyboard",
  "Media",
  "Mounted",
  "Mouse",
  "Pointer",
  "Resize",
  "Scroll",
  "Selection",
  "Toggle",
  "Touch",
  "Transition",
  "Visible",
  "Wheel",
];

test(`${engine}: the reader answered every event the page sent`, () => {
  assert.equal(answers.length, sent.length);
  assert.deepEqual(new Set(sent.map((s) => s.kind)), new Set(kinds));
});

for (const kind of kinds)
  test(`${engine}: ${kind} events read in the shell as ${kind}`, () => {
    const mine = sent.map((s, i) => ({ ...s, answer: answers[i] })).filter((s) => s.kind === kind);
    assert.ok(mine.length > 0, `the page sent no ${kind} event`);
    for (const { text, answer, trusted } of mine) {
      const body = JSON.parse(text);
      assert.equal(answer.error, undefined, `${text} (trusted: ${trusted})`);
      assert.deepEqual(answer, {
        kind,
        name: body.name,
        element: body.element,
        bubbles: body.bubbles,
      });
    }
    if (process.env.KV_PAGE_EVENT_LOG)
      console.log(kind, mine.map((s) => `${s.trusted ? "trusted" : "made"} ${s.text}`).join("\n"));
  });
