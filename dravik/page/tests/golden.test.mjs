// The batches that the C++ writer produced, applied in the page, give the markup that TestDom
// printed for the same renders.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { makePage, goldenScenarios, goldenDir, jsdomMarkup, pageDir } from "./page.mjs";

const scenarios = goldenScenarios();

test("there are golden scenarios to apply", () => {
  assert.ok(scenarios.length >= 4, `found ${scenarios.map((s) => s.name)}`);
});

const caseScripts = ["batch.js", "page_cases.js"].map((f) =>
  readFileSync(join(pageDir, "tests", f), "utf8"),
);

for (const { name, steps } of scenarios) {
  test(`golden scenario ${name}`, () => {
    const window = makePage();
    for (const s of caseScripts) window.eval(s);
    window.runGoldenScenario(name, steps, jsdomMarkup);
  });
}

test("the input's live value follows the value attribute, the default value stays apart", () => {
  const window = makePage();
  const interpreter = new window.dravik.EditInterpreter();
  const root = window.document.getElementById("main");
  interpreter.mount(root);
  const mixed = scenarios.find((s) => s.name === "mixed");
  interpreter.applyBatch(mixed.steps[0].batch);
  const [text, range] = root.querySelectorAll("input");
  assert.equal(text.value, "typed?");
  text.value = "user typing"; // the user edits the field
  interpreter.applyBatch(mixed.steps[1].batch);
  assert.equal(text.value, "user typing", "start_value does not overwrite an edited field");
  assert.equal(range.value, "1");
  assert.equal(root.querySelector("textarea").value, "note 1");
});

test("the page's event kinds are the framework's", () => {
  const window = makePage();
  const expected = JSON.parse(readFileSync(join(goldenDir, "event_kinds.json"), "utf8"));
  const actual = Object.fromEntries(window.dravik.eventKinds);
  assert.deepEqual(actual, expected);
});

test("a malformed batch is refused with a message", () => {
  const window = makePage();
  const interpreter = new window.dravik.EditInterpreter();
  interpreter.mount(window.document.getElementById("main"));
  assert.throws(() => interpreter.applyBatch(new Uint8Array([1, 2, 3])), /not an edit batch/);
  assert.throws(
    () => interpreter.applyBatch(new Uint8Array([0x44, 1, 1, 0, 0, 0, 0x07, 5, 1, 0x61])),
    /no node 5/,
  );
  assert.throws(
    () => interpreter.applyBatch(new Uint8Array([0x44, 1, 2, 0, 0, 0, 0x03, 9])),
    /ends early/,
  );
});
