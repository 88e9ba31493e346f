// The shell bridge: the synchronous event request, links, the edit socket, element functions.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePage, goldenScenarios } from "./page.mjs";

const plain = (x) => JSON.parse(JSON.stringify(x));
const counter = goldenScenarios().find((s) => s.name === "counter");
const base = "dravik://index.html/";

test("an event goes out as a synchronous POST with the body in the dravik-data header", () => {
  const requests = [];
  const window = makePage({
    before(w) {
      w.XMLHttpRequest = class {
        constructor() {
          this.headers = {};
          requests.push(this);
        }
        open(method, url, async) {
          Object.assign(this, { method, url, async });
        }
        setRequestHeader(k, v) {
          this.headers[k] = v;
        }
        send(body) {
          this.body = body;
          this.responseText = '{"preventDefault":true}';
        }
      };
    },
  });
  const bridge = new window.ShellBridge(base, true);
  bridge.initialize(window.document.getElementById("main"));
  const reply = bridge.postEventSync({
    name: "keydown",
    element: 4,
    data: { key: "é" },
    bubbles: true,
  });
  assert.deepEqual(plain(reply), { preventDefault: true });
  const [r] = requests;
  assert.equal(r.method, "POST");
  assert.equal(r.url, base + "/__events");
  assert.equal(r.async, false);
  assert.equal(r.headers["Content-Type"], "application/json");
  const decoded = JSON.parse(Buffer.from(r.headers["dravik-data"], "base64").toString("utf8"));
  assert.deepEqual(decoded, { name: "keydown", element: 4, data: { key: "é" }, bubbles: true });
  assert.equal(r.body, undefined);
});

function bridgeWithCounter(reply) {
  const window = makePage();
  const bridge = new window.ShellBridge(base, true);
  bridge.postEventSync = () => reply;
  const root = window.document.getElementById("main");
  bridge.initialize(root);
  bridge.applyBatch(counter.steps[0].batch);
  return { window, bridge, root };
}

test("a link click that the interface did not prevent asks the shell to open it", () => {
  const { window, root } = bridgeWithCounter({ preventDefault: false });
  const doc = window.document;
  const cases = [
    [
      '<a href="https://example.org/x">go</a>',
      [{ method: "browser_open", params: { href: "https://example.org/x" } }],
    ],
    ['<a href="">empty</a>', []],
    ["<a>none</a>", []],
  ];
  for (const [markup, expected] of cases) {
    window.ipcMessages.length = 0;
    const holder = doc.createElement("p");
    holder.innerHTML = markup;
    root.appendChild(holder);
    const inner = holder.querySelector("a");
    inner.innerHTML = "<b>inside</b>";
    const click = new window.MouseEvent("click", { bubbles: true, cancelable: true });
    inner.firstChild.dispatchEvent(click);
    assert.equal(click.defaultPrevented, true, markup);
    assert.deepEqual(plain(window.ipcMessages), expected, markup);
    holder.remove();
  }
});

test("a link click that a listener prevented is not opened", () => {
  const { window, root } = bridgeWithCounter({ preventDefault: true });
  const button = root.querySelector("button");
  const link = window.document.createElement("a");
  link.setAttribute("href", "https://example.org/");
  button.appendChild(link);
  link.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true }));
  assert.deepEqual(window.ipcMessages, []);
});

// A WebSocket stand-in that the test drives.
function socketPage(headless) {
  const sockets = [];
  const timers = [];
  const frames = [];
  const window = makePage({
    before(w) {
      w.WebSocket = class {
        constructor(url) {
          this.url = url;
          this.sent = [];
          sockets.push(this);
        }
        send(data) {
          this.sent.push(data);
        }
        close() {
          this.closed = true;
        }
      };
      w.setTimeout = (fn, ms) => timers.push({ fn, ms });
      w.requestAnimationFrame = (fn) => frames.push(fn);
    },
  });
  const bridge = new window.ShellBridge(base, headless);
  bridge.initialize(window.document.getElementById("main"));
  bridge.postEventSync = () => ({ preventDefault: false });
  return { window, bridge, sockets, timers, frames };
}

const binary = (u8) => u8.buffer.slice(u8.byteOffset, u8.byteOffset + u8.byteLength);

test("the edit socket applies batches only after the server key and acknowledges each", () => {
  const { window, bridge, sockets } = socketPage(true);
  bridge.connectEdits("ws://127.0.0.1:5000/0/client", "server-key");
  const [ws] = sockets;
  assert.equal(ws.url, "ws://127.0.0.1:5000/0/client");
  assert.equal(ws.binaryType, "arraybuffer");
  ws.onmessage({ data: binary(counter.steps[0].batch) });
  ws.onmessage({ data: "another key" });
  assert.equal(window.document.getElementById("main").innerHTML, "", "nothing before the key");
  assert.equal(ws.sent.length, 0);
  ws.onmessage({ data: "server-key" });
  counter.steps.forEach(({ batch, html }, i) => {
    ws.onmessage({ data: binary(batch) });
    assert.equal(window.document.getElementById("main").innerHTML, html);
    assert.equal(ws.sent.length, i + 1);
    assert.equal(ws.sent[i].byteLength, 0, "an empty binary acknowledgement");
  });
});

test("a batch whose number was applied already is skipped but acknowledged; a rebuild applies", () => {
  const { window, bridge, sockets } = socketPage(true);
  bridge.connectEdits("ws://127.0.0.1:5000/0/client", "k");
  const [ws] = sockets;
  const main = () => window.document.getElementById("main").innerHTML;
  ws.onmessage({ data: "k" });
  const [first, second] = counter.steps;
  const steps = [
    [first, first.html],
    [second, second.html],
    [second, second.html], // its acknowledgement was lost: the shell sends it again
    [first, first.html], // a full rebuild (it starts with a reset) applies whatever its number
    [second, second.html],
  ];
  steps.forEach(([step, html], i) => {
    ws.onmessage({ data: binary(step.batch) });
    assert.equal(main(), html, `step ${i}`);
    assert.equal(ws.sent.length, i + 1, `acknowledged, step ${i}`);
  });
});

test("a closed edit socket reconnects after 100 ms unless the address changed", () => {
  const { bridge, sockets, timers } = socketPage(true);
  bridge.connectEdits("ws://127.0.0.1:5000/0/a", "k");
  sockets[0].onclose();
  assert.equal(timers.length, 1);
  assert.equal(timers[0].ms, 100);
  timers[0].fn();
  assert.equal(sockets.length, 2);
  assert.equal(sockets[1].url, "ws://127.0.0.1:5000/0/a");

  sockets[1].onclose();
  bridge.connectEdits("ws://127.0.0.1:6000/0/b", "k2"); // the shell restarted its socket
  timers[1].fn();
  assert.deepEqual(
    sockets.map((s) => s.url),
    ["ws://127.0.0.1:5000/0/a", "ws://127.0.0.1:5000/0/a", "ws://127.0.0.1:6000/0/b"],
  );
});

test("a visible page applies batches at the next animation frame", () => {
  const { window, bridge, sockets, frames } = socketPage(false);
  bridge.connectEdits("ws://x/0/c", "k");
  const [ws] = sockets;
  ws.onmessage({ data: "k" });
  ws.onmessage({ data: binary(counter.steps[0].batch) });
  ws.onmessage({ data: binary(counter.steps[1].batch) });
  assert.equal(ws.sent.length, 0);
  assert.equal(frames.length, 1, "one frame for both");
  frames[0]();
  assert.equal(window.document.getElementById("main").innerHTML, counter.steps[1].html);
  assert.equal(ws.sent.length, 2);
});

test("a script sent behind a batch waits until that batch is done with", async () => {
  const { window, bridge, sockets, frames } = socketPage(false);
  bridge.connectEdits("ws://x/0/c", "k");
  const [ws] = sockets;
  ws.onmessage({ data: "k" });
  const main = () => window.document.getElementById("main").innerHTML;
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  const seen = [];
  const behind = (sequence) =>
    bridge.afterBatch(sequence).then(() => seen.push([sequence, main()]));
  const [rebuild, one, two, three] = counter.steps; // numbered 1 (a full rebuild), 2, 3, 4

  ws.onmessage({ data: binary(rebuild.batch) });
  frames.shift()();
  behind(2);
  ws.onmessage({ data: binary(one.batch) });
  await settle();
  assert.deepEqual(seen, [], "nothing before the page applies the batch");
  frames.shift()();
  await settle();
  assert.deepEqual(seen, [[2, one.html]], "the script sees the page its batch made");
  behind(1); // done with already: at once
  await settle();
  assert.deepEqual(seen.at(-1), [1, one.html]);

  // A batch the page refuses is done with all the same; a later one lets earlier waits go.
  const refused = new Uint8Array(two.batch);
  refused[6] = 0xee;
  behind(4);
  behind(3);
  ws.onmessage({ data: binary(refused) });
  ws.onmessage({ data: binary(three.batch) });
  frames.shift()();
  await settle();
  assert.deepEqual(
    seen.slice(-2).map(([n]) => n),
    [3, 4],
    "each goes as its batch is done, the refused one too",
  );
  assert.equal(ws.sent.length, 4, "every batch acknowledged");

  // Nothing waits forever: a batch without a number, or a rebuild that numbers anew.
  behind(9);
  ws.onmessage({ data: binary(new Uint8Array([0x44, 1])) });
  frames.shift()();
  await settle();
  assert.equal(seen.at(-1)[0], 9);
  behind(8);
  ws.onmessage({ data: binary(rebuild.batch) });
  frames.shift()();
  await settle();
  assert.equal(seen.at(-1)[0], 8);
  behind(2);
  await settle();
  assert.equal(seen.at(-1)[0], 8, "after a rebuild numbered 1, batch 2 is still to come");
});

test("element functions act on HTML elements and refuse others", () => {
  const { window, bridge, root } = bridgeWithCounter({ preventDefault: false });
  const button = root.querySelector("button"); // id 2
  const svgBytes = new Uint8Array([
    0x44,
    1,
    2,
    0,
    0,
    0,
    0x02,
    50,
    3,
    ...Buffer.from("svg"),
    1,
    0x08,
    0,
    1,
    50,
  ]);
  bridge.applyBatch(svgBytes);
  const calls = [];
  button.scrollIntoView = (o) => calls.push(["scrollIntoView", plain(o)]);
  button.scroll = (o) => calls.push(["scroll", plain(o)]);
  assert.equal(bridge.getScrollLeft(2), 0);
  assert.deepEqual(plain(bridge.getClientRect(2)), {
    type: "GetClientRect",
    origin: [0, 0],
    size: [0, 0],
  });
  assert.equal(
    bridge.scrollTo(2, { behavior: "smooth", vertical: "start", horizontal: "nearest" }),
    true,
  );
  assert.equal(bridge.scroll(2, 0, 240.5, "instant"), true);
  assert.deepEqual(calls, [
    ["scrollIntoView", { behavior: "smooth", vertical: "start", horizontal: "nearest" }],
    ["scroll", { top: 240.5, left: 0, behavior: "instant" }],
  ]);
  assert.equal(bridge.setFocus(2, true), true);
  assert.equal(window.document.activeElement, button);
  assert.equal(bridge.setFocus(2, false), true);
  assert.notEqual(window.document.activeElement, button);
  for (const id of [50, 3, 999]) {
    // an SVG element, a text node, nothing
    assert.equal(bridge.getScrollTop(id), undefined);
    assert.equal(bridge.getClientRect(id), undefined);
    assert.equal(bridge.scrollTo(id, {}), false);
    assert.equal(bridge.scroll(id, 1, 2, "smooth"), false);
    assert.equal(bridge.setFocus(id, true), false);
  }
  assert.equal(
    JSON.stringify([bridge.getScrollWidth(50), bridge.getScrollHeight(50)]),
    "[null,null]",
  );
});

test("a native drop or leave reaches the element under the last drag movement", () => {
  const { window, bridge, root } = bridgeWithCounter({ preventDefault: false });
  const seen = [];
  const span = root.querySelector("span");
  // An element named like the shell's note of the drag target is not taken for it.
  const named = window.document.createElement("p");
  named.id = "lastDragTarget";
  root.appendChild(named);
  for (const type of ["drop", "dragleave"]) {
    span.addEventListener(type, (e) => seen.push([type, e.bubbles]));
    named.addEventListener(type, () => seen.push(["named", type]));
  }
  bridge.onNativeDrop(); // no drag target yet
  window.lastDragTarget = span;
  bridge.onNativeDrop();
  bridge.onNativeDragLeave();
  assert.deepEqual(seen, [
    ["drop", true],
    ["dragleave", true],
  ]);
  assert.equal(window.lastDragTarget, span, "left in place for the next drag");
});
