// The golden batches and the page cases in a real engine (DRAVIK_ENGINE: chromium or webkit),
// each reported as a test of its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { engineName, runInPage, withChromiumPage } from "./engine.mjs";
import { goldenScenarios } from "../tests/page.mjs";

const engine = engineName();
const results = JSON.parse(
  await runInPage(
    engine,
    `const out = [];
    const run = (name, fn) => {
      try {
        fn();
        out.push({ name, error: null });
      } catch (e) {
        out.push({ name, error: String(e && e.stack || e) });
      }
    };
    for (const { name, steps } of window.goldens)
      run("golden scenario " + name, () => window.runGoldenScenario(name, window.goldenSteps(steps)));
    for (const c of window.pageCases) run(c.name, () => window.runPageCase(c));
    return JSON.stringify(out);`,
  ),
);

test(`${engine} ran every golden scenario and page case`, () => {
  const goldens = results.filter((r) => r.name.startsWith("golden scenario "));
  assert.equal(goldens.length, goldenScenarios().length);
  assert.ok(results.length > goldens.length);
});

for (const { name, error } of results)
  test(`${engine}: ${name}`, () => {
    assert.equal(error, null);
  });

// Trusted input that only a driven browser gives: a middle click, a click asking for a new
// tab, the keyboard's Enter on a focused link. None may open a page; each reaches the shell.
if (engine === "chromium")
  test("chromium: trusted link activations open no page and reach the shell", async () => {
    await withChromiumPage(null, async (page, context) => {
      await page.evaluate(() => {
        const root = document.createElement("div");
        document.body.appendChild(root);
        const bridge = new window.ShellBridge("dravik://index.html", true);
        bridge.initialize(root);
        window.opened = [];
        bridge.ipc = { postMessage: (text) => window.opened.push(JSON.parse(text).params.href) };
        bridge.postEventSync = () => ({ preventDefault: false });
        const b = new window.DravikBatch(1);
        b.element(1, "a").attr(1, "href", "https://example.org/t").text(2, "link");
        b.append(1, [2]).append(0, [1]);
        b.element(3, "a").attr(3, "href", "javascript:window.ran=1").text(4, "js");
        b.append(3, [4]).append(0, [3]);
        bridge.applyBatch(b.bytes());
      });
      const link = page.locator("a[href^=https]");
      await link.click({ button: "middle" });
      await link.click({ modifiers: ["Control"] });
      await link.click({ modifiers: ["Shift"] });
      await link.focus();
      await page.keyboard.press("Enter");
      await page.locator("a[href^=javascript]").click();
      await page.locator("a[href^=javascript]").click({ button: "middle" });
      await page.waitForTimeout(300);
      const opened = await page.evaluate(() => window.opened);
      assert.deepEqual(opened, Array(4).fill("https://example.org/t"));
      assert.equal(await page.evaluate(() => window.ran), undefined);
      assert.equal(context.pages().length, 1, "no page was opened");
      assert.ok(page.url().startsWith("file:"), page.url());
    });
  });
