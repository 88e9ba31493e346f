// The page cases that the real engines also run (page_cases.js, markup_cases.js), here in jsdom.
import { test } from "node:test";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { makePage, pageDir } from "./page.mjs";

const caseScripts = ["batch.js", "page_cases.js", "markup_cases.js"].map((f) =>
  readFileSync(join(pageDir, "tests", f), "utf8"),
);

const names = makeCasePage().pageCases.map((c) => c.name);

function makeCasePage() {
  const window = makePage();
  for (const s of caseScripts) window.eval(s);
  return window;
}

for (const [i, name] of names.entries()) {
  test(name, () => {
    const window = makeCasePage();
    window.runPageCase(window.pageCases[i]);
  });
}
