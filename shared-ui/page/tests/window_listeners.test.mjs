// The window-listener set in jsdom: its messages, the shared blur listener, and the teardown.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makePage } from "../../../dravik/page/tests/page.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// As the C++ side writes it: the top layer's finder, then the set.
const install =
  readFileSync(join(here, "..", "top_layer.js"), "utf8") +
  readFileSync(join(here, "..", "window_listeners.js"), "utf8");
const remove = readFileSync(join(here, "..", "remove_window_listeners.js"), "utf8");

// Runs a script body as the shell does (an async function of `dravik`), with the key declared
// first as the C++ side writes it; returns the messages the script sends.
function run(window, body, key) {
  const sent = [];
  const fn = window.eval(
    `(async function (dravik) {\nconst K = ${JSON.stringify(key)};\n${body}\n})`,
  );
  fn({ send: (v) => sent.push(JSON.parse(JSON.stringify(v))) });
  return sent;
}

function page() {
  const window = makePage();
  window.document.body.innerHTML =
    '<input id="text"><input id="range" type="range"><textarea id="area"></textarea>' +
    '<label id="label">L</label><div id="keep" data-keep-focus><span id="inner">k</span></div>' +
    '<div id="plain">p</div>';
  return window;
}

// An event of `type` with the given fields, cancelable, dispatched at `target`.
function fire(window, target, type, fields = {}) {
  const e = new window.Event(type, { bubbles: true, cancelable: true });
  for (const [k, v] of Object.entries(fields)) Object.defineProperty(e, k, { value: v });
  target.dispatchEvent(e);
  return e;
}

const key = (fields) => ({
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  repeat: false,
  ...fields,
});

test("key presses follow the typing rule, the shortcuts and the repeat rule", () => {
  const cases = [
    { name: "Space outside a field", focus: null, code: "Space", sent: true, prevented: true },
    { name: "Space in a text field", focus: "text", code: "Space", sent: false, prevented: false },
    { name: "Enter in a textarea", focus: "area", code: "Enter", sent: false, prevented: false },
    {
      name: "a letter in a field",
      focus: "text",
      code: "KeyA",
      sent: true,
      prevented: false,
      typing: true,
    },
    { name: "Space on a range input", focus: "range", code: "Space", sent: true, prevented: true },
    {
      name: "Ctrl+Backspace in a field",
      focus: "text",
      code: "Backspace",
      ctrl: true,
      sent: true,
      prevented: true,
      typing: true,
    },
    { name: "Ctrl+Digit1", focus: null, code: "Digit1", ctrl: true, sent: true, prevented: true },
    {
      name: "Ctrl+Shift+Digit1",
      focus: null,
      code: "Digit1",
      ctrl: true,
      shift: true,
      sent: true,
      prevented: false,
    },
    {
      name: "held ArrowDown",
      focus: null,
      code: "ArrowDown",
      repeat: true,
      sent: true,
      prevented: true,
    },
    { name: "held S", focus: null, code: "KeyS", repeat: true, sent: false, prevented: false },
    {
      name: "held Ctrl+ArrowDown",
      focus: null,
      code: "ArrowDown",
      repeat: true,
      ctrl: true,
      sent: false,
      prevented: true,
    },
    // The keypad's Enter is Enter: sent as such, and kept from the focused button.
    {
      name: "keypad Enter outside a field",
      focus: null,
      code: "NumpadEnter",
      sentCode: "Enter",
      sent: true,
      prevented: true,
    },
    {
      name: "keypad Enter in a field",
      focus: "text",
      code: "NumpadEnter",
      sent: false,
      prevented: false,
    },
  ];
  for (const c of cases) {
    const window = page();
    const sent = run(window, install, "k1");
    const doc = window.document;
    if (c.focus) doc.getElementById(c.focus).focus();
    else doc.activeElement.blur();
    const e = fire(
      window,
      c.focus ? doc.getElementById(c.focus) : doc.body,
      "keydown",
      key({ code: c.code, ctrlKey: !!c.ctrl, shiftKey: !!c.shift, repeat: !!c.repeat }),
    );
    assert.equal(e.defaultPrevented, c.prevented, c.name);
    if (!c.sent) {
      assert.deepEqual(sent, [], c.name);
      continue;
    }
    assert.deepEqual(
      sent,
      [
        {
          type: "keydown",
          code: c.sentCode || c.code,
          ctrl: !!c.ctrl,
          shift: !!c.shift,
          alt: false,
          meta: false,
          typing: !!c.typing,
        },
      ],
      c.name,
    );
  }
});

test("a key typed in a field that an earlier listener took the focus from is still typing", () => {
  const window = page();
  const sent = run(window, install, "k1");
  const doc = window.document;
  // As a field that Enter commits does: it gives up the focus while the key is captured.
  doc.addEventListener("keydown", (e) => e.target.blur(), true);
  for (const code of ["Enter", "NumpadEnter", "Space", "KeyS"]) {
    const text = doc.getElementById("text");
    text.focus();
    const e = fire(window, text, "keydown", key({ code }));
    assert.equal(doc.activeElement === text, false, code);
    assert.equal(e.defaultPrevented, false, code);
  }
  assert.deepEqual(
    sent.map((m) => [m.code, m.typing]),
    [["KeyS", true]],
  );
});

test("moves are sent while a button is held and once after the release", () => {
  const window = page();
  const sent = run(window, install, "k1");
  const move = (buttons, x) =>
    fire(window, window.document.body, "mousemove", { buttons, pageX: x, pageY: 5 });
  move(0, 1);
  move(1, 2);
  fire(window, window.document.body, "mouseup", { button: 2 });
  move(0, 3);
  move(0, 4);
  fire(window, window.document.body, "keyup", { code: "KeyZ" });
  assert.deepEqual(sent, [
    { type: "mousemove", pageX: 2, pageY: 5 },
    { type: "mouseup", button: 2 },
    { type: "mousemove", pageX: 3, pageY: 5 },
    { type: "keyup", code: "KeyZ" },
  ]);
});

test("pen and touch pointers are sent, the mouse's pointer events are not", () => {
  const window = page();
  const sent = run(window, install, "k1");
  const body = window.document.body;
  fire(window, body, "pointermove", { pointerType: "mouse", pageX: 1, pageY: 1, pointerId: 1 });
  fire(window, body, "pointermove", { pointerType: "touch", pageX: 7, pageY: 8, pointerId: 3 });
  fire(window, body, "pointerup", { pointerType: "pen", pointerId: 4 });
  fire(window, body, "pointercancel", { pointerType: "touch", pointerId: 3 });
  fire(window, body, "pointerup", { pointerType: "mouse", pointerId: 1 });
  assert.deepEqual(sent, [
    { type: "mousemove", pageX: 7, pageY: 8, pointerId: 3, pointerType: "touch" },
    { type: "mouseup", button: 0, pointerId: 4 },
    { type: "pointercancel", pointerId: 3 },
  ]);
});

test("the window regaining focus releases the eight modifier keys", () => {
  const window = page();
  const sent = run(window, install, "k1");
  fire(window, window, "focus");
  assert.deepEqual(
    sent.map((m) => m.type + " " + m.code),
    [
      "MetaLeft",
      "MetaRight",
      "ControlLeft",
      "ControlRight",
      "ShiftLeft",
      "ShiftRight",
      "AltLeft",
      "AltRight",
    ].map((c) => "keyup " + c),
  );
});

test("a press outside any field ends text entry; fields, labels and kept elements do not", () => {
  const cases = [
    { target: "plain", blurred: true },
    { target: "label", blurred: false },
    { target: "inner", blurred: false },
    { target: "area", blurred: false },
    { target: "text", blurred: false },
  ];
  for (const c of cases) {
    const window = page();
    run(window, install, "k1");
    const text = window.document.getElementById("text");
    text.focus();
    fire(window, window.document.getElementById(c.target), "mousedown");
    assert.equal(window.document.activeElement !== text, c.blurred, c.target);
  }
});

test("two sets: the first teardown keeps the shared blur listener, the second removes it", () => {
  const window = page();
  const a = run(window, install, "a");
  const b = run(window, install, "b");
  assert.equal(window._seekRafUsers, 2);
  run(window, remove, "a");
  assert.equal(window._seekRafUsers, 1);
  assert.equal(typeof window._blurOnMousedown, "function");
  assert.equal(window._a_keyup, undefined);
  fire(window, window.document.body, "keyup", { code: "KeyQ" });
  assert.deepEqual([a.length, b.length], [0, 1]);

  let fired = false;
  window._seekTimer = window.setTimeout(() => (fired = true), 0);
  run(window, remove, "b");
  assert.equal(window._seekRafUsers, 0);
  assert.equal(window._blurOnMousedown, undefined);
  const text = window.document.getElementById("text");
  text.focus();
  fire(window, window.document.getElementById("plain"), "mousedown");
  assert.equal(window.document.activeElement, text, "no blur listener is left");
  fire(window, window.document.body, "keyup", { code: "KeyW" });
  assert.deepEqual([a.length, b.length], [0, 1]);
  return new Promise((resolve) =>
    window.setTimeout(() => {
      assert.equal(fired, false, "the pending timer was cleared");
      resolve();
    }, 5),
  );
});

test("the count never goes below 0 and a second teardown of a key does nothing", () => {
  const window = page();
  run(window, install, "a");
  run(window, install, "b");
  run(window, remove, "a");
  run(window, remove, "a");
  assert.equal(window._seekRafUsers, 1);

  const unset = page();
  unset._x_raf = true;
  run(unset, remove, "x");
  assert.equal(unset._seekRafUsers, 0);
  run(unset, remove, "y");
  assert.equal(unset._seekRafUsers, 0);
});

test("installing again under the same key replaces the set instead of doubling it", () => {
  const window = page();
  run(window, install, "a");
  const again = run(window, install, "a");
  assert.equal(window._seekRafUsers, 1);
  fire(window, window.document.body, "keyup", { code: "KeyE" });
  assert.deepEqual(again, [{ type: "keyup", code: "KeyE" }]);
});
