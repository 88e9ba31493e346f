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
const remove =
  readFileSync(join(here, "..", "top_layer.js"), "utf8") +
  readFileSync(join(here, "..", "remove_window_listeners.js"), "utf8");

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
  assert.equal(typeof window._pressFocus, "function");
  run(window, remove, "b");
  assert.equal(window._seekRafUsers, 0);
  assert.equal(window._blurOnMousedown, undefined);
  assert.equal(window._pressFocus, undefined);
  assert.equal(window._pressEnd, undefined);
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

// The window's controls as the components draw them, a message dialog over them when `dialog`,
// and an open list when `list` (its second row the current one). Every click is recorded by id.
function controls({ dialog = false, list = false } = {}) {
  const window = makePage();
  window.document.body.innerHTML =
    '<div class="tab-bar"><button id="tab" class="tab-btn">Positions</button></div>' +
    '<button id="toggle" class="button horizontal toggled">Eye</button>' +
    '<div class="dropdown-container dropdown"><button id="trigger" class="button">Ch 1</button></div>' +
    '<div id="row" role="button" tabindex="0">Row</div>' +
    '<input id="range" type="range"><input id="text">' +
    (dialog
      ? '<div id="dialog" data-modal tabindex="-1" style="z-index: 1050">' +
        '<button id="cancel">Cancel</button><button id="dont-save">Don\'t Save</button>' +
        '<div data-default-focus><button id="save">Save</button></div>' +
        // Out of the Tab order: a helper button and a disabled one.
        '<button id="helper" tabindex="-1">Undo</button><button disabled>Off</button></div>'
      : "") +
    (list
      ? '<div class="dropdown-overlay" id="overlay"></div>' +
        '<div id="list" class="dropdown-content" data-modal tabindex="-1" style="z-index: 1000">' +
        '<div id="ch1" class="dropdown-link" tabindex="-1">Ch 1</div>' +
        '<div id="ch2" class="dropdown-link dropdown-current" tabindex="-1">Ch 2</div>' +
        '<div id="ch3" class="dropdown-link" tabindex="-1">Ch 3</div></div>'
      : "");
  window.clicks = [];
  window.document.addEventListener("click", (e) => window.clicks.push(e.target.id));
  return window;
}

// A mouse press on an element as the browser makes it: the press, the focus its default action
// gives, the release and the click.
function mouseClick(window, target) {
  fire(window, target, "mousedown", { button: 0, buttons: 1 });
  target.focus();
  fire(window, target, "mouseup", { button: 0 });
  target.click();
}

test("Enter and Space are the focused control's, and the window's shortcuts otherwise", () => {
  // `focus`: "keys" reaches the element as Tab does, "mouse" clicks it, none leaves the page
  // without a focused control. `posted`: the key goes to the window (a shortcut, or the dialog's
  // default answer); `prevented`: the browser's own action is kept from the focused element (a
  // button left its default is pressed by the browser); `clicks`: clicks the page makes itself.
  const cases = [
    { name: "Enter, nothing focused", code: "Enter", posted: true, prevented: true },
    { name: "Space, nothing focused", code: "Space", posted: true, prevented: true },
    { name: "Space on a tab", focus: "keys", on: "tab", code: "Space", prevented: false },
    { name: "Enter on a tab", focus: "keys", on: "tab", code: "Enter", prevented: false },
    { name: "Space on a toggle", focus: "keys", on: "toggle", code: "Space", prevented: false },
    { name: "keypad Enter on a toggle", focus: "keys", on: "toggle", code: "NumpadEnter" },
    { name: "Enter on a list trigger", focus: "keys", on: "trigger", code: "Enter" },
    { name: "Space on a list trigger", focus: "keys", on: "trigger", code: "Space" },
    {
      name: "Down on a list trigger opens it",
      focus: "keys",
      on: "trigger",
      code: "ArrowDown",
      prevented: true,
      clicks: ["trigger"],
    },
    {
      name: "Alt+Down on a list trigger opens it",
      focus: "keys",
      on: "trigger",
      code: "ArrowDown",
      alt: true,
      prevented: true,
      clicks: ["trigger"],
    },
    {
      name: "Enter on a row that is a button",
      focus: "keys",
      on: "row",
      code: "Enter",
      prevented: true,
      clicks: ["row"],
    },
    { name: "a shortcut on a focused tab", focus: "keys", on: "tab", code: "KeyQ", posted: true },
    {
      name: "Ctrl+Space on a tab",
      focus: "keys",
      on: "tab",
      code: "Space",
      ctrl: true,
      posted: true,
      prevented: true,
    },
    { name: "the arrows on a slider", focus: "keys", on: "range", code: "ArrowUp" },
    {
      name: "Space on a slider",
      focus: "keys",
      on: "range",
      code: "Space",
      posted: true,
      prevented: true,
    },
    // A click leaves no focus behind: the shortcut runs.
    {
      name: "Space after a click on a tab",
      focus: "mouse",
      on: "tab",
      code: "Space",
      posted: true,
      prevented: true,
    },
    {
      name: "Enter after a click on a toggle",
      focus: "mouse",
      on: "toggle",
      code: "Enter",
      posted: true,
      prevented: true,
    },
    {
      name: "Down after a click on a list trigger",
      focus: "mouse",
      on: "trigger",
      code: "ArrowDown",
      posted: true,
      prevented: true,
    },
    // The dialog: its default button has the focus as it opens; a button the keys reached is
    // pressed by its key; with the focus on the layer itself the key is the dialog's default.
    {
      name: "Enter on the dialog's focused button",
      dialog: true,
      focus: "keys",
      on: "dont-save",
      code: "Enter",
    },
    {
      name: "Space on the dialog's focused button",
      dialog: true,
      focus: "keys",
      on: "dont-save",
      code: "Space",
    },
    {
      name: "Enter on the dialog itself",
      dialog: true,
      focus: "keys",
      on: "dialog",
      code: "Enter",
      posted: true,
      prevented: true,
    },
    {
      name: "Enter after a click on a dialog button",
      dialog: true,
      focus: "mouse",
      on: "cancel",
      code: "Enter",
      posted: true,
      prevented: true,
    },
    {
      name: "Enter from under the dialog",
      dialog: true,
      focus: "keys",
      on: "tab",
      code: "Enter",
      posted: true,
      prevented: true,
    },
  ];
  for (const c of cases) {
    const window = controls({ dialog: c.dialog });
    const sent = run(window, install, "k1");
    const doc = window.document;
    const el = c.on && doc.getElementById(c.on);
    if (c.focus === "keys") el.focus();
    if (c.focus === "mouse") mouseClick(window, el);
    window.clicks.length = 0;
    const target = doc.activeElement || doc.body;
    const e = fire(
      window,
      target,
      "keydown",
      key({ code: c.code, altKey: !!c.alt, ctrlKey: !!c.ctrl }),
    );
    const keys = sent.filter((m) => m.type === "keydown");
    assert.equal(keys.length, c.posted ? 1 : 0, c.name + ": posted");
    assert.equal(e.defaultPrevented, !!c.prevented, c.name + ": prevented");
    assert.deepEqual(window.clicks, c.clicks || [], c.name + ": clicks");
    if (c.focus === "mouse") assert.notEqual(doc.activeElement, el, c.name + ": focus left behind");
  }
});

test("a mouse press on a control in a layer leaves the focus with the layer", () => {
  const window = controls({ dialog: true });
  run(window, install, "k1");
  const doc = window.document;
  mouseClick(window, doc.getElementById("dont-save"));
  assert.equal(doc.activeElement.id, "dialog");
  // A press that ended outside the page still lets Tab focus the next control.
  fire(window, doc.getElementById("save"), "mousedown", { button: 0, buttons: 1 });
  fire(window, doc.body, "keydown", key({ code: "Tab" }));
  doc.getElementById("save").focus();
  assert.equal(doc.activeElement.id, "save");
});

test("Tab walks the top layer's controls round and never leaves it", () => {
  const cases = [
    { from: "save", shift: false, to: "cancel" },
    { from: "cancel", shift: true, to: "save" },
    { from: "dialog", shift: false, to: "cancel" },
    { from: "dialog", shift: true, to: "save" },
    // Inside the round the browser moves the focus itself.
    { from: "cancel", shift: false, to: null },
  ];
  for (const c of cases) {
    const window = controls({ dialog: true });
    const sent = run(window, install, "k1");
    const doc = window.document;
    doc.getElementById(c.from).focus();
    const e = fire(window, doc.activeElement, "keydown", key({ code: "Tab", shiftKey: c.shift }));
    const name = `${c.shift ? "Shift+" : ""}Tab from ${c.from}`;
    assert.equal(e.defaultPrevented, c.to !== null, name);
    assert.equal(doc.activeElement.id, c.to ?? c.from, name);
    assert.equal(sent.length, 1, name + ": Tab still goes out");
  }
});

test("an open list is walked by the arrows, chosen by Enter or Space, closed by Escape or Tab", () => {
  // Each case: the keys pressed in turn from the focused row, then the row that has the focus
  // and the clicks the page made (a row chosen, or the overlay that closes the list).
  const cases = [
    { keys: ["ArrowDown"], focused: "ch3", clicks: [] },
    { keys: ["ArrowDown", "ArrowDown"], focused: "ch3", clicks: [] },
    { keys: ["ArrowUp", "ArrowUp"], focused: "ch1", clicks: [] },
    { keys: ["End", "Home"], focused: "ch1", clicks: [] },
    { keys: ["ArrowUp", "Enter"], focused: "ch1", clicks: ["ch1"] },
    { keys: ["ArrowDown", "Space"], focused: "ch3", clicks: ["ch3"] },
    { keys: ["NumpadEnter"], focused: "ch2", clicks: ["ch2"] },
    { keys: ["Escape"], focused: "ch2", clicks: ["overlay"] },
    { keys: ["Tab"], focused: "ch2", clicks: ["overlay"] },
    // From the list itself (no current row): Down goes to the first row.
    { from: "list", keys: ["ArrowDown"], focused: "ch1", clicks: [] },
    { from: "list", keys: ["Enter"], focused: "list", clicks: [] },
  ];
  for (const c of cases) {
    const window = controls({ list: true });
    const sent = run(window, install, "k1");
    const doc = window.document;
    doc.getElementById(c.from || "ch2").focus();
    const name = c.keys.join(", ");
    for (const code of c.keys) {
      const e = fire(window, doc.activeElement, "keydown", key({ code }));
      assert.equal(e.defaultPrevented, true, name + ": " + code);
    }
    assert.equal(doc.activeElement.id, c.focused, name);
    assert.deepEqual(window.clicks, c.clicks, name);
    assert.deepEqual(sent, [], name + ": a list's keys are no shortcuts");
  }
  // Other keys are the window's, also while the list is open.
  const window = controls({ list: true });
  const sent = run(window, install, "k1");
  window.document.getElementById("ch2").focus();
  fire(window, window.document.activeElement, "keydown", key({ code: "KeyS", ctrlKey: true }));
  assert.deepEqual(
    sent.map((m) => m.code),
    ["KeyS"],
  );
});

test("every set hears a key, and the page acts on it once", () => {
  const window = controls({ list: true });
  const a = run(window, install, "a");
  const b = run(window, install, "b");
  window.document.getElementById("ch2").focus();
  fire(window, window.document.activeElement, "keydown", key({ code: "ArrowDown" }));
  assert.equal(window.document.activeElement.id, "ch3", "one step, not one per set");
  fire(window, window.document.activeElement, "keydown", key({ code: "Enter" }));
  assert.deepEqual(window.clicks, ["ch3"]);
  fire(window, window.document.activeElement, "keydown", key({ code: "KeyS", ctrlKey: true }));
  assert.deepEqual([a.length, b.length], [1, 1]);
});

test("Escape lets go of a control outside any layer, so Space is the window's again", () => {
  const window = controls();
  const sent = run(window, install, "k1");
  const doc = window.document;
  doc.getElementById("tab").focus();
  fire(window, doc.activeElement, "keydown", key({ code: "Escape" }));
  assert.equal(doc.activeElement, doc.body);
  fire(window, doc.body, "keydown", key({ code: "Space" }));
  assert.deepEqual(
    sent.map((m) => m.code),
    ["Escape", "Space"],
  );
});
