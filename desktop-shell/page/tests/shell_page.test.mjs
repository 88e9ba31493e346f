// The shell's page glue in jsdom: what the page's error reporter sends to the shell.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makePage } from "../../../dravik/page/tests/page.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const glue = readFileSync(join(here, "..", "shell_page.js"), "utf8");

// A page as the index page starts it, with the edit socket left closed.
function shellPage() {
  const window = makePage();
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
