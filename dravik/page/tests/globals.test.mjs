// What the page scripts leave on `window`: one `dravik` object, and the names that the shell's
// page and its query scripts call by name.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makePage } from "./page.mjs";

test("the scripts add one dravik object and the names the shell calls", () => {
  let before;
  const window = makePage({ before: (w) => (before = new Set(Object.getOwnPropertyNames(w))) });
  const added = Object.getOwnPropertyNames(window).filter((name) => !before.has(name));
  assert.deepEqual(added.sort(), [
    "ShellBridge",
    "__query_slots",
    "dravik",
    "finalizationRegistry",
    "findQuery",
    "openQuery",
  ]);
  assert.deepEqual(Object.keys(window.dravik).sort(), [
    "EditInterpreter",
    "eventData",
    "eventKinds",
  ]);
  assert.ok(new window.ShellBridge("http://page/", true) instanceof window.dravik.EditInterpreter);
});
