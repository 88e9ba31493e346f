// The shell's page glue in jsdom: which events wait for the shell's answer, and what the page's
// error reporter sends to the shell.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makePage } from "../../../dravik/page/tests/page.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const glue = readFileSync(join(here, "..", "shell_page.js"), "utf8");
const batchScript = readFileSync(
  join(here, "..", "..", "..", "dravik", "page", "tests", "batch.js"),
  "utf8",
);

// A page as the index page starts it, with the edit socket left closed. Its synchronous event
// requests are kept in `syncEvents` (the bodies) and answered as the shell answers.
function shellPage() {
  const window = makePage({
    before(w) {
      w.syncEvents = [];
      w.XMLHttpRequest = class {
        open() {}
        setRequestHeader(name, value) {
          if (name === "dravik-data")
            w.syncEvents.push(JSON.parse(Buffer.from(value, "base64").toString("utf8")));
        }
        send() {
          this.responseText = '{"preventDefault":false}';
        }
      };
    },
  });
  window.pageBridge = new window.ShellBridge("dravik://index.html/", true);
  window.shellPage = { rootId: "main", editsUrl: "", serverKey: "" };
  window.eval(glue);
  window.pageBridge.connectEdits = () => {};
  return window;
}

function raise(window, message, line = 1) {
  const event = new window.ErrorEvent("error", {
    message,
    filename: "dravik://index.html/",
    lineno: line,
    colno: 2,
  });
  window.dispatchEvent(event);
}

const errors = (window) => window.ipcMessages.filter((m) => m.method === "js_error");

test("a long report is cut without splitting a character in two", () => {
  const pair = "\u{1F600}"; // two UTF-16 code units
  const cases = [
    { name: "short", message: "boom", msg: "boom" },
    { name: "exactly the limit", message: "a".repeat(2000), msg: "a".repeat(2000) },
    { name: "plain cut", message: "b".repeat(2500), msg: "b".repeat(2000) },
    {
      name: "pair across the limit",
      message: "c".repeat(1999) + pair + "tail",
      msg: "c".repeat(1999),
    },
    {
      name: "pair just inside",
      message: "d".repeat(1998) + pair + "tail",
      msg: "d".repeat(1998) + pair,
    },
  ];
  for (const c of cases) {
    const window = shellPage();
    raise(window, c.message);
    const [report] = errors(window);
    assert.ok(report, c.name);
    assert.equal(report.params.msg, c.msg, c.name);
    // A lone surrogate would not survive the trip to the native side as UTF-8.
    assert.equal(Buffer.from(report.params.msg, "utf8").toString("utf8"), report.params.msg);
    assert.equal(report.params.at, "dravik://index.html/:1:2", c.name);
    assert.equal(report.params.repeat, 1, c.name);
  }
});

test("each report goes at most three times, and at most 50 distinct ones", () => {
  const window = shellPage();
  for (let i = 0; i < 5; ++i) raise(window, "again");
  assert.deepEqual(
    errors(window).map((m) => m.params.repeat),
    [1, 2, 3],
  );
  for (let i = 0; i < 60; ++i) raise(window, `distinct ${i}`);
  assert.equal(errors(window).length, 3 + 49);
  raise(window, "again", 1); // a known report still counts, but has had its three
  raise(window, "distinct 0");
  assert.equal(errors(window).at(-1).params.repeat, 2);
});

test("events with no default action go without waiting; the others wait for the answer", () => {
  const window = shellPage();
  window.eval(batchScript);
  window.onload();
  const b = new window.DravikBatch(1);
  // A list of rows, each of whose parts asks for its element once it is in the page, as a long
  // list's first batch does; the list scrolls and is clicked.
  const rows = [];
  b.element(1, "div");
  for (let i = 0; i < 100; ++i) {
    const id = 2 + 2 * i;
    b.element(id, "div")
      .text(id + 1, `row ${i}`)
      .append(id, [id + 1])
      .listen(id, "mounted");
    rows.push(id);
  }
  b.append(1, rows).listen(1, "scroll").listen(1, "mousemove").listen(1, "click").append(0, [1]);
  window.pageBridge.applyBatch(b.bytes());
  const list = window.document.getElementById("main").firstChild;
  const events = (window) =>
    window.ipcMessages.filter((m) => m.method === "user_event").map((m) => m.params);

  assert.deepEqual(window.syncEvents, [], "no mounted event waits for the shell");
  assert.deepEqual(
    events(window),
    rows.map((element) => ({ name: "mounted", element, data: null, bubbles: false })),
    "one message per element, in the order they were made",
  );
  const cases = [
    { name: "scroll", make: () => new window.Event("scroll"), waits: false },
    {
      name: "mousemove",
      make: () => new window.MouseEvent("mousemove", { bubbles: true }),
      waits: false,
    },
    { name: "click", make: () => new window.MouseEvent("click", { bubbles: true }), waits: true },
  ];
  for (const c of cases) {
    const sync = window.syncEvents.length;
    const posted = events(window).length;
    list.dispatchEvent(c.make());
    assert.equal(window.syncEvents.length - sync, c.waits ? 1 : 0, c.name);
    assert.equal(events(window).length - posted, c.waits ? 0 : 1, c.name);
    const body = c.waits ? window.syncEvents.at(-1) : events(window).at(-1);
    assert.equal(body.name, c.name);
    assert.equal(body.element, 1, c.name);
  }
});
