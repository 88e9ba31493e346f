// The named-element cases in jsdom, beside their runs in the real engines (engines/names.mjs).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { makePage } from "../../../dravik/page/tests/page.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const read = (path) => readFileSync(join(here, "..", path), "utf8");
export const pageScripts = () => ({
  topLayer: read("top_layer.js"),
  listeners: read("window_listeners.js"),
  focus: read("modal_focus.js"),
  remove: read("remove_window_listeners.js"),
});

test("every name the page scripts read, on elements outside and inside a form", () => {
  const window = makePage();
  window.eval(
    readFileSync(join(here, "..", "..", "..", "dravik", "page", "tests", "batch.js"), "utf8"),
  );
  window.eval(read("engines/named_elements.js"));
  const failures = window.runNamedElementCases(pageScripts(), window.namedElementNames);
  assert.deepEqual([...failures], []);
});
