// Event delegation and event data: which page events reach the native side, in which shape.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePage, goldenScenarios } from "./page.mjs";

// Objects made in the page's realm compare by their JSON.
const plain = (x) => JSON.parse(JSON.stringify(x));

const counter = goldenScenarios().find((s) => s.name === "counter");

// The counter's first batch: div 1 > button 2 (listens to "click") + span + ul.
function counterPage(reply = { preventDefault: false }) {
  const window = makePage();
  const interpreter = new window.dravik.EditInterpreter();
  const sent = [];
  interpreter.postEventSync = (body) => {
    sent.push(body);
    return reply;
  };
  const root = window.document.getElementById("main");
  interpreter.mount(root);
  interpreter.applyBatch(counter.steps[0].batch);
  return { window, interpreter, sent, root };
}

test("a click on a listening element goes out with its id, data and bubbling", () => {
  const { window, sent, root } = counterPage();
  root
    .querySelector("button")
    .dispatchEvent(new window.MouseEvent("click", { bubbles: true, clientX: 12, shiftKey: true }));
  assert.equal(sent.length, 1);
  const body = sent[0];
  assert.deepEqual(Object.keys(body), ["name", "element", "data", "bubbles"]);
  assert.equal(body.name, "click");
  assert.equal(body.element, 2);
  assert.equal(body.bubbles, true);
  assert.equal(body.data.client_x, 12);
  assert.equal(body.data.shift_key, true);
});

test("the text inside a listening element counts as the element", () => {
  const { window, sent, root } = counterPage();
  root
    .querySelector("button")
    .firstChild.dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
  assert.equal(sent.length, 1);
  assert.equal(sent[0].element, 2);
});

test("events that nothing listens to on the target's path stay in the page", () => {
  const { window, sent, root } = counterPage();
  root.querySelector("span").dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
  root.querySelector("button").dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true }));
  assert.equal(sent.length, 0);
});

test("the reply's preventDefault prevents the page's default action", () => {
  for (const prevent of [true, false]) {
    const { window, root } = counterPage({ preventDefault: prevent });
    const event = new window.MouseEvent("click", { bubbles: true, cancelable: true });
    root.querySelector("button").dispatchEvent(event);
    assert.equal(event.defaultPrevented, prevent);
  }
});

test("a listener on an ancestor receives bubbling events of its descendants, not others", () => {
  // A batch with div 1 (listens to click and mouseenter) > p 2 > text 3.
  // prettier-ignore
  const bytes = [0x44, 1, 1, 0, 0, 0,
    0x02, 1, 3, ...Buffer.from("div"), 0,
    0x02, 2, 1, ...Buffer.from("p"), 0,
    0x03, 3, 2, ...Buffer.from("hi"),
    0x08, 2, 1, 3,
    0x08, 1, 1, 2,
    0x0d, 1, 5, ...Buffer.from("click"),
    0x0d, 1, 10, ...Buffer.from("mouseenter"),
    0x08, 0, 1, 1];
  const window = makePage();
  const interpreter = new window.dravik.EditInterpreter();
  const sent = [];
  interpreter.postEventSync = (body) => (sent.push(body), { preventDefault: false });
  const root = window.document.getElementById("main");
  interpreter.mount(root);
  interpreter.applyBatch(new Uint8Array(bytes));
  const p = root.querySelector("p");
  p.dispatchEvent(new window.MouseEvent("click", { bubbles: true }));
  p.dispatchEvent(new window.MouseEvent("mouseenter", { bubbles: false }));
  assert.deepEqual(
    sent.map((b) => [b.name, b.element, b.bubbles]),
    [["click", 2, true]],
  );
});

// The members of each kind's data, as the native reader expects them.
const position = [
  "alt_key",
  "button",
  "buttons",
  "client_x",
  "client_y",
  "ctrl_key",
  "meta_key",
  "offset_x",
  "offset_y",
  "page_x",
  "page_y",
  "screen_x",
  "screen_y",
  "shift_key",
];
const pointer = [
  ...position,
  "pointer_id",
  "width",
  "height",
  "pressure",
  "tangential_pressure",
  "tilt_x",
  "tilt_y",
  "twist",
  "pointer_type",
  "is_primary",
];

test("event data carry the members of their kind", () => {
  const window = makePage();
  const el = window.document.getElementById("main");
  const make = (Ctor, type, init = {}) => {
    const e = new window[Ctor](type, { bubbles: true, ...init });
    Object.defineProperty(e, "target", { value: el });
    return e;
  };
  const cases = [
    ["mousedown", make("MouseEvent", "mousedown"), position],
    ["pointerdown", make("MouseEvent", "pointerdown"), pointer],
    [
      "wheel",
      make("WheelEvent", "wheel"),
      [...position, "delta_x", "delta_y", "delta_z", "delta_mode"],
    ],
    [
      "keydown",
      make("KeyboardEvent", "keydown", { key: "é", code: "KeyE" }),
      [
        "char_code",
        "is_composing",
        "key",
        "alt_key",
        "ctrl_key",
        "meta_key",
        "shift_key",
        "key_code",
        "location",
        "repeat",
        "which",
        "code",
      ],
    ],
    ["compositionend", make("CompositionEvent", "compositionend", { data: "x" }), ["data"]],
    ["input", make("Event", "input"), ["value", "values", "valid"]],
    ["drop", make("MouseEvent", "drop"), ["mouse", "data_transfer"]],
    [
      "touchstart",
      make("Event", "touchstart"),
      [
        "alt_key",
        "ctrl_key",
        "meta_key",
        "shift_key",
        "touches",
        "changed_touches",
        "target_touches",
      ],
    ],
    [
      "scroll",
      make("Event", "scroll"),
      [
        "scroll_top",
        "scroll_left",
        "scroll_width",
        "scroll_height",
        "client_width",
        "client_height",
      ],
    ],
    [
      "animationend",
      make("Event", "animationend"),
      ["animation_name", "pseudo_element", "elapsed_time"],
    ],
    [
      "transitionend",
      make("Event", "transitionend"),
      ["property_name", "pseudo_element", "elapsed_time"],
    ],
    ["error", make("Event", "error"), ["load_error"]],
    ["focus", make("FocusEvent", "focus"), []],
    ["toggle", make("Event", "toggle"), []],
  ];
  for (const [name, event, members] of cases) {
    const data = window.dravik.eventData(name, event, el);
    assert.deepEqual(Object.keys(data).sort(), [...members].sort(), name);
    assert.doesNotThrow(() => JSON.stringify(data));
  }
  assert.equal(window.dravik.eventData("error", make("Event", "error"), el).load_error, true);
  assert.equal(window.dravik.eventData("load", make("Event", "load"), el).load_error, false);
  assert.equal(window.dravik.eventData("mounted", make("Event", "x"), el), null);
  const drop = window.dravik.eventData("drop", make("MouseEvent", "drop"), el).data_transfer;
  assert.deepEqual(plain(drop), { items: [], files: [], effect_allowed: "", drop_effect: "" });
});

test("numbers are always finite and integers are whole", () => {
  const window = makePage();
  const el = window.document.getElementById("main");
  const e = new window.MouseEvent("pointermove", { bubbles: true });
  Object.defineProperty(e, "tiltX", { value: 12.7 });
  Object.defineProperty(e, "pressure", { value: NaN });
  Object.defineProperty(e, "target", { value: el });
  const data = window.dravik.eventData("pointermove", e, el);
  assert.equal(data.tilt_x, 12);
  assert.equal(data.pressure, 0);
  assert.equal(data.pointer_type, "");
});

test("resize sizes are width first in every writing mode", () => {
  // div 1 listening to "resize"; the page's ResizeObserver is a stand-in the test calls.
  // prettier-ignore
  const bytes = [0x44, 1, 1, 0, 0, 0, 0x02, 1, 3, ...Buffer.from("div"), 0,
    0x0d, 1, 6, ...Buffer.from("resize"), 0x08, 0, 1, 1];
  const rect = { x: 0, y: 0, width: 30, height: 10, top: 0, right: 30, bottom: 10, left: 0 };
  const logical = (inline, block) => [{ inlineSize: inline, blockSize: block }];
  const cases = [
    [
      "horizontal-tb",
      { borderBoxSize: logical(32, 12), contentBoxSize: logical(30, 10) },
      [32, 12],
    ],
    ["vertical-rl", { borderBoxSize: logical(12, 32), contentBoxSize: logical(10, 30) }, [32, 12]],
    // Without the observer's sizes the content rectangle stands in; it is width first already.
    ["vertical-rl", {}, [30, 10]],
  ];
  for (const [mode, sizes, border] of cases) {
    let observed = null;
    const window = makePage({
      before(w) {
        w.ResizeObserver = class {
          constructor(callback) {
            observed = callback;
          }
          observe() {}
          unobserve() {}
        };
      },
    });
    const interpreter = new window.dravik.EditInterpreter();
    const sent = [];
    interpreter.postEventSync = (body) => (sent.push(body), undefined);
    const root = window.document.getElementById("main");
    interpreter.mount(root);
    interpreter.applyBatch(new Uint8Array(bytes));
    const div = root.querySelector("div");
    div.style.writingMode = mode;
    observed([{ target: div, contentRect: rect, ...sizes }]);
    const what = `${mode} ${Object.keys(sizes)}`;
    assert.equal(sent.length, 1, what);
    assert.deepEqual([sent[0].name, sent[0].element, sent[0].bubbles], ["resize", 1, false], what);
    assert.deepEqual(plain(sent[0].data.border_box_size), border, what);
    assert.deepEqual(plain(sent[0].data.content_box_size), [30, 10], what);
  }
});

test("form data carry the field's value and the form's entries", () => {
  const window = makePage();
  const doc = window.document;
  const form = doc.createElement("form");
  form.innerHTML =
    '<input name="who" value="ada"><input type="checkbox" name="ok" checked><input id="n" name="n" required>';
  doc.body.appendChild(form);
  const box = form.querySelector('[type="checkbox"]');
  const e = new window.Event("change", { bubbles: true });
  box.dispatchEvent(e);
  const data = window.dravik.eventData("change", e, box);
  assert.equal(data.value, "true");
  assert.deepEqual(plain(data.values), [
    { key: "who", text: "ada" },
    { key: "ok", text: "on" },
    { key: "n", text: "" },
  ]);
  assert.equal(data.valid, true);
  const required = form.querySelector("#n");
  const invalid = new window.Event("input", { bubbles: true });
  required.dispatchEvent(invalid);
  assert.equal(window.dravik.eventData("input", invalid, required).valid, false);
});

test("mounted goes out for elements that listen to it once they are in the document", () => {
  // div 1 listening to "mounted", appended to the root in the same batch.
  // prettier-ignore
  const bytes = [0x44, 1, 1, 0, 0, 0, 0x02, 1, 3, ...Buffer.from("div"), 0,
    0x0d, 1, 7, ...Buffer.from("mounted"), 0x08, 0, 1, 1];
  const window = makePage();
  const interpreter = new window.dravik.EditInterpreter();
  const sent = [];
  interpreter.postEventSync = (body) => (sent.push(body), { preventDefault: false });
  interpreter.mount(window.document.getElementById("main"));
  interpreter.applyBatch(new Uint8Array(bytes));
  assert.deepEqual(plain(sent), [{ name: "mounted", element: 1, data: null, bubbles: false }]);
});
