// The named-element cases (named_elements.js) in a real engine's page (DRAVIK_ENGINE: chromium or
// webkit), where a form's controls and the document's named elements stand in front of their
// own properties as they do in the window. A case that hangs never returns, and the run fails on
// its time limit.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { engineName, runInPage } from "../../../dravik/page/engines/engine.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const read = (path) => readFileSync(join(here, "..", path), "utf8");
const engine = engineName();

test(`${engine}: every name the page scripts read, outside and inside a form`, async () => {
  const failures = JSON.parse(
    await runInPage(
      engine,
      `const { scripts, cases } = window.pageData;
      (0, eval)(cases);
      return JSON.stringify(window.runNamedElementCases(scripts, window.namedElementNames));`,
      {
        scripts: {
          topLayer: read("top_layer.js"),
          listeners: read("window_listeners.js"),
          focus: read("modal_focus.js"),
          remove: read("remove_window_listeners.js"),
        },
        cases: read("engines/named_elements.js"),
      },
    ),
  );
  assert.deepEqual(failures, []);
});
