// Modal layers in jsdom: the key listener gives every key from under the top layer to that layer,
// and a layer's focus scripts take the focus as it opens and give it back as it closes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makePage } from "../../../dravik/page/tests/page.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const read = (name) => readFileSync(join(here, "..", name), "utf8");
const topLayer = read("top_layer.js");
const install = topLayer + read("window_listeners.js");
const focus = topLayer + read("modal_focus.js");

// A body run as the shell runs a query script, after `decl`; returns what it sends.
function run(window, decl, body) {
  const sent = [];
  const fn = window.eval(`(async function (dravik) {\n${decl}\n${body}\n})`);
  fn({ send: (v) => sent.push(JSON.parse(JSON.stringify(v))) });
  return sent;
}
const listen = (window) => run(window, 'const K = "k";', install);
const take = (window, id) => run(window, `const ID = "${id}"; const TAKE = true;`, focus);
const giveBack = (window, id) => run(window, `const ID = "${id}"; const TAKE = false;`, focus);

// The window's stacking: the message dialog comes first in the document but is drawn above the
// prompt and the alert, which share a level (the prompt, later, above the alert). `open` lists
// the layers on the page.
function page(open) {
  const window = makePage();
  const layers = {
    dialog:
      '<div id="dialog" data-modal tabindex="-1" style="z-index: 1050">' +
      '<button id="dialog-ok">OK</button></div>',
    alert: '<div id="alert" data-modal tabindex="-1" style="z-index: 900"></div>',
    prompt:
      '<div id="prompt" data-modal tabindex="-1" style="z-index: 900">' + '<input id="name"></div>',
  };
  window.document.body.innerHTML =
    '<input id="card-field">' +
    ["dialog", "alert", "prompt"].map((l) => (open.includes(l) ? layers[l] : "")).join("");
  // What the prompt's own field hears, as its element listener would.
  window.fieldKeys = [];
  for (const id of ["name", "card-field"]) {
    const field = window.document.getElementById(id);
    if (field) field.addEventListener("keydown", (e) => window.fieldKeys.push(e.code));
  }
  return window;
}

function press(window, target, code) {
  const e = new window.KeyboardEvent("keydown", { code, bubbles: true, cancelable: true });
  target.dispatchEvent(e);
  return e;
}

test("a key from under the top layer is the layer's, one from inside it follows the rules", () => {
  // `lands`: where the layer puts the focus as it takes the key (its default control, else the
  // layer itself); `posted`: whether the key goes out (a layer lets out its answers, Enter and
  // Escape, and no plain key).
  const cases = [
    // The dialog over the prompt, the focus left in the prompt's field.
    { open: ["dialog", "prompt"], from: "name", code: "Enter", covered: true, lands: "dialog-ok" },
    { open: ["dialog", "prompt"], from: "name", code: "Escape", covered: true, lands: "dialog-ok" },
    { open: ["dialog", "prompt"], from: "name", code: "KeyB", covered: true, lands: "dialog-ok" },
    // The dialog over the alert, the focus in a card's field under both.
    {
      open: ["dialog", "alert"],
      from: "card-field",
      code: "Enter",
      covered: true,
      lands: "dialog-ok",
    },
    // The alert alone over a card's field; no field at all under the dialog.
    { open: ["alert"], from: "card-field", code: "Escape", covered: true, lands: "alert" },
    { open: ["dialog"], from: null, code: "Enter", covered: true, lands: "dialog-ok" },
    // The prompt over the alert: the prompt is on top, its field keeps its keys.
    { open: ["alert", "prompt"], from: "name", code: "Enter", covered: false, typing: true },
    { open: ["prompt"], from: "name", code: "Escape", covered: false, typing: true },
    // A key inside the top layer: heard where it lands; Enter on a focused button is the
    // button's (the browser presses it), a plain letter no shortcut's.
    { open: ["dialog", "prompt"], from: "dialog-ok", code: "KeyB", covered: false, own: true },
    { open: ["dialog", "prompt"], from: "dialog-ok", code: "Enter", covered: false, own: true },
    // No layer: a card's field keeps Enter.
    { open: [], from: "card-field", code: "Enter", covered: false, typing: true },
  ];
  for (const c of cases) {
    const name = `${c.code} from ${c.from} under ${c.open.join("+") || "nothing"}`;
    const window = page(c.open);
    const doc = window.document;
    const sent = listen(window);
    const from = c.from ? doc.getElementById(c.from) : doc.body;
    if (c.from) from.focus();
    const e = press(window, from, c.code);
    const posted = sent.filter((m) => m.type === "keydown");
    const textHeld = c.typing && (c.code === "Enter" || c.code === "Space");
    assert.deepEqual(
      posted.map((m) => [m.code, m.typing]),
      textHeld || c.own || c.code === "KeyB" ? [] : [[c.code, !!c.typing]],
      name,
    );
    if (c.own) assert.equal(e.defaultPrevented, false, `${name}: kept from the button`);
    if (c.covered) {
      assert.equal(e.defaultPrevented, true, name);
      assert.deepEqual(window.fieldKeys, [], `${name}: heard under the layer`);
      assert.equal(doc.activeElement, doc.getElementById(c.lands), `${name}: focus`);
    } else {
      assert.equal(doc.activeElement, from, `${name}: focus`);
      if (c.from === "name" || c.from === "card-field")
        assert.deepEqual(window.fieldKeys, [c.code], `${name}: heard by the field`);
    }
  }
});

test("a layer takes the focus as it opens on top and gives it back as it closes", () => {
  const window = page(["prompt"]);
  const doc = window.document;
  const name = doc.getElementById("name");
  name.focus();
  name.value = "Balcony";
  name.setSelectionRange(3, 3);
  // The dialog comes over the prompt.
  const dialog = doc.createElement("div");
  dialog.id = "dialog";
  dialog.dataset.modal = "";
  dialog.tabIndex = -1;
  dialog.style.zIndex = "1050";
  doc.body.prepend(dialog);
  take(window, "dialog");
  assert.equal(doc.activeElement, dialog);
  // The give-back may run before the removal reaches the page, or after it.
  for (const removedFirst of [false, true]) {
    if (!dialog.isConnected) doc.body.prepend(dialog);
    take(window, "dialog");
    assert.equal(doc.activeElement, dialog, `removed first ${removedFirst}`);
    if (removedFirst) dialog.remove();
    giveBack(window, "dialog");
    assert.equal(doc.activeElement, name, `removed first ${removedFirst}`);
    assert.equal(name.value, "Balcony");
    dialog.remove();
  }
});

test("the focus is given back only to a field still there, uncovered, and not moved from", () => {
  const cases = [
    { name: "the field went with its prompt", step: (d) => d.getElementById("prompt").remove() },
    {
      name: "the user moved on to another field",
      step: (d) => d.getElementById("card-field").focus(),
      stays: "card-field",
    },
    {
      name: "another layer now covers the field",
      step: (d) => {
        const other = d.createElement("div");
        other.dataset.modal = "";
        other.style.zIndex = "2000";
        d.body.append(other);
      },
    },
  ];
  for (const c of cases) {
    const window = page(["dialog", "prompt"]);
    const doc = window.document;
    doc.getElementById("name").focus();
    take(window, "dialog");
    c.step(doc);
    doc.getElementById("dialog").remove();
    giveBack(window, "dialog");
    const now = doc.activeElement;
    if (c.stays) assert.equal(now, doc.getElementById(c.stays), c.name);
    else assert.equal(now === doc.getElementById("name"), false, c.name);
  }
});

test("a layer that opens under another one leaves the focus where it is", () => {
  // The alert comes up while the dialog is answered over the prompt.
  const window = page(["dialog", "alert", "prompt"]);
  const doc = window.document;
  doc.getElementById("dialog").focus();
  take(window, "alert");
  assert.equal(doc.activeElement, doc.getElementById("dialog"));
  giveBack(window, "alert");
  assert.equal(doc.activeElement, doc.getElementById("dialog"));
});

test("a layer opens with the focus on its default control, when it has one that takes it", () => {
  // `inside`: the layer's markup; `focused`: the id that has the focus once it opened.
  const cases = [
    {
      name: "a dialog's primary button, marked by its wrapper",
      inside:
        '<button id="cancel">Cancel</button><div data-default-focus><button id="ok">OK</button></div>',
      focused: "ok",
    },
    {
      name: "a list's current row",
      inside:
        '<div id="a" tabindex="-1">A</div><div id="b" tabindex="-1" data-default-focus>B</div>',
      focused: "b",
    },
    {
      name: "a disabled default",
      inside: '<div data-default-focus><button id="ok" disabled>OK</button></div>',
      focused: "layer",
    },
    // Without a default the first control takes the focus, so a ring always shows what Enter
    // presses; a layer without controls takes it itself.
    { name: "no default", inside: '<button id="cancel">Cancel</button>', focused: "cancel" },
    {
      name: "a disabled default beside another answer",
      inside:
        '<button id="cancel">Cancel</button><div data-default-focus><button disabled>OK</button></div>',
      focused: "cancel",
    },
    { name: "no control", inside: "<p>Searching</p>", focused: "layer" },
  ];
  for (const c of cases) {
    const window = page(["prompt"]);
    const doc = window.document;
    doc.getElementById("name").focus();
    const layer = doc.createElement("div");
    layer.id = "layer";
    layer.dataset.modal = "";
    layer.tabIndex = -1;
    layer.style.zIndex = "1050";
    layer.innerHTML = c.inside;
    doc.body.append(layer);
    take(window, "layer");
    assert.equal(doc.activeElement.id, c.focused, c.name);
    layer.remove();
    giveBack(window, "layer");
    assert.equal(doc.activeElement.id, "name", c.name + ": given back");
  }
});
