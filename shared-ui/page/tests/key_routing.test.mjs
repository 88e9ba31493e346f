// Which keys reach the window while a layer is on top, in jsdom: every printable key in an open
// list (its type-ahead), in a prompt, in a dialog, and while each of them is still appearing;
// the list's and the menu's own keys; F6 between the regions; a row's menu from the keyboard;
// Tab round the window; the window made inert under a dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makePage } from "../../../dravik/page/tests/page.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const read = (name) => readFileSync(join(here, "..", name), "utf8");
const install = read("top_layer.js") + read("window_listeners.js");
const focusScript = read("top_layer.js") + read("modal_focus.js");

function run(window, decl, body) {
  const sent = [];
  const fn = window.eval(`(async function (dravik) {\n${decl}\n${body}\n})`);
  fn({ send: (v) => sent.push(JSON.parse(JSON.stringify(v))) });
  return sent;
}
const listen = (window) => run(window, 'const K = "k";', install);
const take = (window, id) => run(window, `const ID = "${id}"; const TAKE = true;`, focusScript);
const giveBack = (window, id) =>
  run(window, `const ID = "${id}"; const TAKE = false;`, focusScript);

// The generator's list as the window draws it, its "Off" row the current one.
const kRows = ["Off", "Pink noise", "Sine", "Sweep", "White noise"];
const list =
  '<div class="dropdown-overlay" id="overlay"></div>' +
  '<div id="list" class="dropdown-content" role="listbox" data-modal tabindex="-1" ' +
  'style="z-index: 1000">' +
  kRows
    .map(
      (r, i) =>
        `<div id="row${i}" class="dropdown-link" role="option" tabindex="-1" ` +
        `aria-selected="${i === 0}"${i === 0 ? " data-default-focus" : ""}>` +
        `<div class="label">${r}</div></div>`,
    )
    .join("") +
  "</div>";
const prompt =
  '<div id="prompt" role="dialog" aria-modal="true" data-modal tabindex="-1" ' +
  'style="z-index: 900"><div id="prompt-title">Rename trace</div>' +
  '<input id="name"><button id="prompt-cancel">Cancel</button><button id="ok">OK</button></div>';
const dialog =
  '<div id="dialog" role="alertdialog" aria-modal="true" data-modal tabindex="-1" ' +
  'style="z-index: 1050"><div id="dialog-title">Quit</div>' +
  '<button id="cancel">Cancel</button><div data-default-focus><button id="save">Shut Down Engine' +
  "</button></div></div>";
const menu =
  '<div class="context-menu-overlay" id="menu-overlay"></div>' +
  '<div id="menu" class="context-menu-popup" role="menu" data-modal tabindex="-1" ' +
  'style="z-index: 1000">' +
  ["Rename", "Delete", "Export"]
    .map(
      (l) =>
        `<div id="item-${l}" class="context-menu-item" role="menuitem" tabindex="-1">${l}</div>`,
    )
    .join("") +
  "</div>";

// The window under the layers: two regions with controls, a trigger and a trace row.
const windowMarkup =
  '<div id="left" data-region role="region" aria-label="Positions" tabindex="-1">' +
  '<div id="trace" role="button" tabindex="0">FOH take 1</div>' +
  '<button id="left-b">New position</button></div>' +
  '<div id="main" data-region role="region" aria-label="Plots" tabindex="-1">' +
  '<button id="run">Run</button></div>' +
  '<div id="right" data-region role="region" aria-label="Config tab" tabindex="-1">' +
  '<div class="dropdown-container"><button id="trigger">Off</button></div>' +
  '<input id="field"><button id="last">Last</button></div>';

function page(layers = "") {
  const window = makePage();
  window.document.body.innerHTML = windowMarkup + layers;
  window.clicks = [];
  window.document.addEventListener("click", (e) => window.clicks.push(e.target.id));
  return window;
}

// A key press with the fields a browser gives it (`key` for the printable ones).
function press(window, target, code, fields = {}) {
  const e = new window.KeyboardEvent("keydown", {
    code,
    bubbles: true,
    cancelable: true,
    ...fields,
  });
  if ("time" in fields) Object.defineProperty(e, "timeStamp", { value: fields.time });
  target.dispatchEvent(e);
  return e;
}

// Every key that types a character: letters, digits and signs, each with and without Shift.
const printable = [];
for (let c = 0; c < 26; ++c) {
  const letter = String.fromCharCode(97 + c);
  printable.push({ code: "Key" + letter.toUpperCase(), key: letter });
  printable.push({ code: "Key" + letter.toUpperCase(), key: letter.toUpperCase(), shiftKey: true });
}
for (let d = 0; d < 10; ++d) printable.push({ code: "Digit" + d, key: String(d) });
for (const [code, key, shifted] of [
  ["Minus", "-", "_"],
  ["Equal", "=", "+"],
  ["BracketLeft", "[", "{"],
  ["Semicolon", ";", ":"],
  ["Quote", "'", '"'],
  ["Comma", ",", "<"],
  ["Period", ".", ">"],
  ["Slash", "/", "?"],
  ["Backquote", "`", "~"],
  ["Backslash", "\\", "|"],
]) {
  printable.push({ code, key });
  printable.push({ code, key: shifted, shiftKey: true });
}

test("no printable key reaches the window's shortcuts while a layer is on top or appearing", () => {
  // `layers`: what is on the page; `from`: the element that has the focus as the key comes
  // (under the layer while it is still appearing: the layer is drawn, its focus script has not
  // run yet); `lands`: where the focus is after the key; `typed`: the key is left to a field
  // (not prevented), else kept from every element.
  const scenes = [
    { name: "an open list", layers: list, from: "row0", lands: /^row\d$/ },
    { name: "a list appearing", layers: list, from: "trigger", lands: /^row\d$/ },
    { name: "a prompt's field", layers: prompt, from: "name", lands: /^name$/, typed: true },
    { name: "a prompt's button", layers: prompt, from: "ok", lands: /^ok$/, typed: true },
    { name: "a prompt appearing", layers: prompt, from: "trace", lands: /^name$/, typed: true },
    { name: "a dialog", layers: dialog, from: "save", lands: /^save$/, typed: true },
    { name: "a dialog appearing", layers: dialog, from: "run", lands: /^save$/ },
    { name: "a dialog over a prompt", layers: prompt + dialog, from: "name", lands: /^save$/ },
    { name: "a row's menu", layers: menu, from: "item-Rename", lands: /^item-/ },
  ];
  for (const scene of scenes) {
    // One page per scene, the focus put back before each key.
    const window = page(scene.layers);
    const doc = window.document;
    const sent = listen(window);
    for (const k of printable) {
      const name = `${k.key} in ${scene.name}`;
      for (const layer of doc.querySelectorAll("[data-modal]")) delete layer.kvTypeAhead;
      doc.getElementById(scene.from).focus();
      const e = press(window, doc.activeElement, k.code, k);
      assert.deepEqual(sent, [], name + ": posted");
      assert.match(doc.activeElement.id, scene.lands, name + ": focus");
      assert.equal(e.defaultPrevented, !scene.typed, name + ": prevented");
      assert.deepEqual(window.clicks, [], name + ": nothing chosen or closed");
    }
  }
});

test("the answers and the window's commands still go out under a layer", () => {
  // Enter and Escape answer a dialog or a prompt (the window reads them); Ctrl+S is a command the
  // window itself refuses while a dialog is open; the arrows and F2 are no answers.
  const cases = [
    { layers: dialog, from: "run", code: "Enter", posted: ["Enter"] },
    { layers: dialog, from: "cancel", code: "Escape", posted: ["Escape"] },
    { layers: prompt, from: "name", code: "Escape", posted: ["Escape"] },
    { layers: prompt, from: "ok", code: "ArrowDown", posted: [] },
    { layers: dialog, from: "save", code: "F2", posted: [] },
    { layers: dialog, from: "save", code: "KeyS", ctrlKey: true, posted: ["KeyS"] },
    { layers: list, from: "row2", code: "KeyS", ctrlKey: true, posted: ["KeyS"] },
    { layers: list, from: "row2", code: "F2", posted: [] },
    { layers: list, from: "row2", code: "PageDown", posted: [] },
    { layers: list, from: "row2", code: "Backspace", posted: [] },
  ];
  for (const c of cases) {
    const name = `${c.ctrlKey ? "Ctrl+" : ""}${c.code} from ${c.from}`;
    const window = page(c.layers);
    const doc = window.document;
    const sent = listen(window);
    doc.getElementById(c.from).focus();
    press(window, doc.activeElement, c.code, { ctrlKey: !!c.ctrlKey });
    assert.deepEqual(
      sent.map((m) => m.code),
      c.posted,
      name,
    );
  }
});

test("letters typed in an open list find its rows by their first letters within a second", () => {
  // Each case: the row that has the focus, then the keys with their times in ms, then the row
  // the focus is on.
  const cases = [
    { from: 0, keys: [["s", 0]], to: "Sine" },
    { from: 0, keys: [["S", 0]], to: "Sine" },
    { from: 0, keys: [["p", 0]], to: "Pink noise" },
    // The same letter again goes on to the next row with it, and round.
    {
      from: 0,
      keys: [
        ["s", 0],
        ["s", 300],
      ],
      to: "Sweep",
    },
    {
      from: 0,
      keys: [
        ["s", 0],
        ["s", 300],
        ["s", 600],
      ],
      to: "Sine",
    },
    // Letters within a second make a word; a pause starts a new one.
    {
      from: 0,
      keys: [
        ["s", 0],
        ["w", 400],
      ],
      to: "Sweep",
    },
    {
      from: 0,
      keys: [
        ["s", 0],
        ["w", 1500],
      ],
      to: "White noise",
    },
    // From Sine, "s" goes on to Sweep, and "si" back to Sine.
    {
      from: 2,
      keys: [
        ["s", 0],
        ["i", 200],
      ],
      to: "Sine",
    },
    {
      from: 1,
      keys: [
        ["w", 0],
        ["h", 100],
        ["i", 200],
      ],
      to: "White noise",
    },
    // The search starts after the current row and goes round.
    { from: 4, keys: [["o", 0]], to: "Off" },
    // A letter no row starts with leaves the focus where it is.
    { from: 3, keys: [["x", 0]], to: "Sweep" },
    {
      from: 0,
      keys: [
        ["s", 0],
        ["x", 100],
      ],
      to: "Sine",
    },
  ];
  for (const c of cases) {
    const name = c.keys.map(([k, t]) => `${k}@${t}`).join(" ") + ` from ${kRows[c.from]}`;
    const window = page(list);
    const doc = window.document;
    const sent = listen(window);
    doc.getElementById("row" + c.from).focus();
    for (const [key, time] of c.keys)
      press(window, doc.activeElement, "Key" + key.toUpperCase(), {
        key,
        shiftKey: key !== key.toLowerCase(),
        time,
      });
    assert.equal(doc.activeElement.textContent, c.to, name);
    assert.deepEqual(sent, [], name + ": posted");
    assert.deepEqual(window.clicks, [], name + ": chosen or closed");
  }
  // Enter then chooses the row found.
  const window = page(list);
  const doc = window.document;
  listen(window);
  doc.getElementById("row0").focus();
  press(window, doc.activeElement, "KeyS", { key: "s", time: 0 });
  press(window, doc.activeElement, "Enter", {});
  assert.deepEqual(window.clicks, ["row2"]);
});

test("a row's menu opens from the keyboard, is walked by the arrows and chosen or closed", () => {
  // Shift+F10 and the Menu key on a focused row ask for its menu as a right click does, under
  // the row; on no control, or with Ctrl, they do nothing.
  const opens = [
    { code: "F10", shiftKey: true, from: "trace", menu: true },
    { code: "ContextMenu", from: "trace", menu: true },
    { code: "F10", from: "trace", menu: false },
    { code: "F10", shiftKey: true, ctrlKey: true, from: "trace", menu: false },
    { code: "ContextMenu", from: null, menu: false },
  ];
  for (const c of opens) {
    const name = `${c.ctrlKey ? "Ctrl+" : ""}${c.shiftKey ? "Shift+" : ""}${c.code} on ${c.from}`;
    const window = page();
    const doc = window.document;
    const sent = listen(window);
    const asked = [];
    doc.addEventListener("contextmenu", (e) => asked.push([e.target.id, e.button]));
    if (c.from) doc.getElementById(c.from).focus();
    const e = press(window, doc.activeElement, c.code, {
      shiftKey: !!c.shiftKey,
      ctrlKey: !!c.ctrlKey,
    });
    assert.deepEqual(asked, c.menu ? [["trace", 2]] : [], name);
    assert.equal(e.defaultPrevented, c.menu, name + ": prevented");
    if (c.menu) assert.deepEqual(sent, [], name + ": posted");
  }
  // The open menu: its first item has the focus as it opens; the arrows walk the items, Enter
  // chooses one, Escape and Tab close it by its overlay.
  const walks = [
    { keys: ["ArrowDown"], focused: "item-Delete", clicks: [] },
    { keys: ["ArrowUp"], focused: "item-Rename", clicks: [] },
    { keys: ["End", "Enter"], focused: "item-Export", clicks: ["item-Export"] },
    { keys: ["ArrowDown", "Space"], focused: "item-Delete", clicks: ["item-Delete"] },
    { keys: ["Escape"], focused: "item-Rename", clicks: ["menu-overlay"] },
    { keys: ["Tab"], focused: "item-Rename", clicks: ["menu-overlay"] },
    { keys: ["KeyE"], focused: "item-Export", clicks: [] },
  ];
  for (const c of walks) {
    const window = page(menu);
    const doc = window.document;
    const sent = listen(window);
    doc.getElementById("trace").focus();
    take(window, "menu");
    assert.equal(doc.activeElement.id, "item-Rename", "the first item has the focus");
    for (const code of c.keys)
      press(window, doc.activeElement, code, code === "KeyE" ? { key: "e" } : {});
    assert.equal(doc.activeElement.id, c.focused, c.keys.join(", "));
    assert.deepEqual(window.clicks, c.clicks, c.keys.join(", "));
    assert.deepEqual(sent, [], c.keys.join(", ") + ": posted");
    // Closed, the menu gives the focus back to the row it was opened on.
    doc.getElementById("menu").remove();
    giveBack(window, "menu");
    assert.equal(doc.activeElement.id, "trace", c.keys.join(", ") + ": given back");
  }
});

test("F6 and Shift+F6 go round the window's regions, back to where each had the focus", () => {
  const window = page();
  const doc = window.document;
  const sent = listen(window);
  const f6 = (shiftKey = false) => {
    const e = press(window, doc.activeElement, "F6", { shiftKey });
    assert.equal(e.defaultPrevented, true);
    return doc.activeElement.id;
  };
  // From nowhere to the first region's first control, and on round.
  assert.equal(f6(), "trace");
  assert.equal(f6(), "run");
  assert.equal(f6(), "trigger");
  assert.equal(f6(), "trace");
  assert.equal(f6(true), "trigger");
  // A region gives the focus back to the control that last had it there.
  doc.getElementById("last").focus();
  assert.equal(f6(), "trace");
  assert.equal(f6(true), "last");
  // Inside a dialog F6 stays there; it is never a shortcut.
  const over = page(dialog);
  const overSent = listen(over);
  over.document.getElementById("save").focus();
  press(over, over.document.activeElement, "F6", {});
  assert.equal(over.document.activeElement.id, "save");
  assert.deepEqual([...sent, ...overSent], []);
});

test("Tab goes round the window from its last control to its first, and back", () => {
  const cases = [
    { from: "last", shift: false, to: "trace", prevented: true },
    { from: "trace", shift: true, to: "last", prevented: true },
    { from: null, shift: true, to: "last", prevented: true },
    // Between the ends the browser moves the focus itself.
    { from: "run", shift: false, to: "run", prevented: false },
  ];
  for (const c of cases) {
    const name = `${c.shift ? "Shift+" : ""}Tab from ${c.from}`;
    const window = page();
    const doc = window.document;
    listen(window);
    if (c.from) doc.getElementById(c.from).focus();
    const e = press(window, doc.activeElement, "Tab", { shiftKey: c.shift });
    assert.equal(e.defaultPrevented, c.prevented, name);
    assert.equal(doc.activeElement.id, c.to, name);
  }
});

test("a dialog makes the window beside it inert while it is open, once for stacked layers", () => {
  const window = page(prompt);
  const doc = window.document;
  const inert = () =>
    [...doc.body.children].filter((el) => el.hasAttribute("inert")).map((el) => el.id);
  doc.getElementById("trace").focus();
  take(window, "prompt");
  assert.equal(doc.activeElement.id, "name");
  assert.deepEqual(inert(), ["left", "main", "right"]);
  doc.body.insertAdjacentHTML("beforeend", dialog);
  take(window, "dialog");
  assert.deepEqual(inert(), ["left", "main", "right", "prompt"]);
  assert.equal(doc.activeElement.id, "save");
  // Taken again (its default answer may have changed), nothing is counted twice.
  take(window, "dialog");
  giveBack(window, "dialog");
  doc.getElementById("dialog").remove();
  assert.deepEqual(inert(), ["left", "main", "right"]);
  assert.equal(doc.activeElement.id, "name", "the prompt's field has the focus again");
  doc.getElementById("prompt").remove();
  giveBack(window, "prompt");
  assert.deepEqual(inert(), []);
  assert.equal(doc.activeElement.id, "trace", "the row has the focus again");
  // A list is no dialog: the window beside it stays as it is.
  const listed = page(list);
  listed.document.getElementById("trigger").focus();
  take(listed, "list");
  assert.deepEqual(
    [...listed.document.body.children].filter((el) => el.hasAttribute("inert")),
    [],
  );
  assert.equal(listed.document.activeElement.id, "row0");
});

test("the default answer takes the focus once it can, unless the user went elsewhere", () => {
  // The delay search's alert: Accept is its default answer, disabled until a delay is found.
  const alert =
    '<div id="alert" role="alertdialog" aria-modal="true" data-modal tabindex="-1" ' +
    'style="z-index: 900"><button id="keep">Cancel</button><button id="more">Details</button>' +
    '<div data-default-focus><button id="accept" disabled>Accept</button></div></div>';
  for (const moved of [false, true]) {
    const window = page(alert);
    const doc = window.document;
    listen(window);
    doc.getElementById("run").focus();
    take(window, "alert");
    assert.equal(doc.activeElement.id, "keep", "a stand-in while the answer is disabled");
    if (moved) doc.getElementById("more").focus();
    doc.getElementById("accept").removeAttribute("disabled");
    take(window, "alert");
    assert.equal(doc.activeElement.id, moved ? "more" : "accept", `moved ${moved}`);
  }
});

test("a control a render took away has the focus again when the render draws it back", async () => {
  // S to the level view takes the Config tab's cards away, S back draws them anew: the focus is
  // on the same control again. Not so when the user put the focus elsewhere meanwhile.
  const cards =
    '<div class="dropdown-container"><button id="trigger" aria-label="Signal Off">Off</button>' +
    '</div><button aria-label="Generator on Ch 1">1</button><button>Normal</button>';
  const cases = [
    { name: "by its name", focus: 1, then: null, again: cards, back: "Generator on Ch 1" },
    {
      name: "by its place when its name changed",
      focus: 0,
      then: null,
      again: cards.replace("Signal Off", "Signal Sine"),
      back: "Signal Sine",
    },
    { name: "the user went on", focus: 1, then: "run", again: cards, back: null },
    { name: "a mouse press", focus: 1, then: "press", again: cards, back: null },
  ];
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  for (const c of cases) {
    const window = page();
    const doc = window.document;
    listen(window);
    const right = doc.getElementById("right");
    right.innerHTML = cards;
    right.querySelectorAll("button")[c.focus].focus();
    // The view switch: the cards leave, other ones come, the focus is nowhere.
    right.innerHTML = "<p>Level meter</p>";
    await tick();
    assert.equal(doc.activeElement, doc.body, c.name);
    if (c.then === "run") doc.getElementById("run").focus();
    if (c.then === "press")
      doc.body.dispatchEvent(new window.MouseEvent("mousedown", { bubbles: true }));
    await tick();
    right.innerHTML = c.again;
    await tick();
    const now = doc.activeElement;
    if (c.back) assert.equal(now.getAttribute("aria-label"), c.back, c.name);
    else assert.equal(right.contains(now), false, c.name);
  }
});

test("a dialog's control that leaves with its dialog is not sought again", async () => {
  // The Find delay alert closes with the focus on its Accept: the window's next renders never put
  // the focus on a control of the same name or place (Space would press it, not start the run).
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  const window = page(dialog);
  const doc = window.document;
  listen(window);
  doc.getElementById("save").focus();
  doc.getElementById("dialog").remove();
  await tick();
  assert.equal(doc.activeElement, doc.body);
  const right = doc.getElementById("right");
  right.innerHTML = "<button>Cancel</button><button>Shut Down Engine</button><button>Run</button>";
  await tick();
  assert.equal(doc.activeElement, doc.body);
});

test("a Tab typed while a dialog appears goes on from the control the dialog focuses", () => {
  // The Quit question's default answer is its last control: Tab comes round to its first, and
  // Shift+Tab is left to the browser, from the default answer.
  for (const [shiftKey, lands, prevented] of [
    [false, "cancel", true],
    [true, "save", false],
  ]) {
    const window = page(dialog);
    const doc = window.document;
    const sent = listen(window);
    doc.getElementById("run").focus();
    const e = press(window, doc.activeElement, "Tab", { key: "Tab", shiftKey });
    assert.equal(doc.activeElement.id, lands, `shift ${shiftKey}`);
    assert.equal(e.defaultPrevented, prevented, `shift ${shiftKey}`);
    assert.equal(sent.length, 1, `shift ${shiftKey}: the Tab goes out as typed outside a field`);
  }
});

test("Up and Down on a focused tab go nowhere; on another control they still walk the traces", () => {
  const tabs =
    '<div id="tabs" role="tablist" aria-label="Right pane">' +
    '<button id="config" role="tab" aria-selected="true">Config</button>' +
    '<button id="eq" role="tab" aria-selected="false" tabindex="-1">EQ</button></div>';
  for (const [from, code, posted] of [
    ["config", "ArrowDown", false],
    ["config", "ArrowUp", false],
    ["config", "ArrowRight", true],
    ["run", "ArrowDown", true],
  ]) {
    const name = `${code} on ${from}`;
    const window = page(tabs);
    const doc = window.document;
    const sent = listen(window);
    doc.getElementById(from).focus();
    const e = press(window, doc.activeElement, code);
    assert.equal(sent.filter((m) => m.type === "keydown").length, posted ? 1 : 0, name);
    if (code !== "ArrowRight") assert.equal(e.defaultPrevented, true, name);
    assert.equal(doc.activeElement.id, from, name);
  }
});
