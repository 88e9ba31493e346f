// The differential scenarios in jsdom: each diffed batch gives TestDom's markup and the same page
// as the fresh render of the same tree.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { differentialScenarios, fromBase64 } from "./differential.mjs";
import { jsdomMarkup, makePage, pageDir } from "./page.mjs";

const scenarios = differentialScenarios();
const caseScript = readFileSync(join(pageDir, "tests", "page_cases.js"), "utf8");

test("the C++ tests gave differential scenarios of several renders", () => {
  assert.ok(scenarios.length >= 20, `${scenarios.length} scenarios`);
  assert.ok(scenarios.every((s) => s.steps.length > 1));
});

test("every diffed batch gives the page of a fresh render", () => {
  const window = makePage();
  window.eval(caseScript);
  for (const { name, steps } of scenarios)
    window.runDifferentialScenario(name, fromBase64(steps), jsdomMarkup);
});
