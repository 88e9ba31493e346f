// The golden batches, the page cases and the differential scenarios in a real engine
// (DRAVIK_ENGINE: chromium or webkit), each reported as a test of its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { engineName, runInPage, withChromiumPage } from "./engine.mjs";
import { differentialScenarios } from "../tests/differential.mjs";
import { goldenScenarios } from "../tests/page.mjs";

const engine = engineName();
const differential = differentialScenarios();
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
    const bytes = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    for (const { name, steps } of window.pageData)
      run("differential " + name, () => window.runDifferentialScenario(name, steps.map(
        ({ batch, fresh, html }) => ({ batch: bytes(batch), fresh: bytes(fresh), html }))));
    return JSON.stringify(out);`,
    differential,
  ),
);

test(`${engine} ran every golden scenario, page case and differential scenario`, () => {
  const count = (prefix) => results.filter((r) => r.name.startsWith(prefix)).length;
  assert.equal(count("golden scenario "), goldenScenarios().length);
  assert.equal(count("differential "), differential.length);
  assert.ok(differential.length >= 20);
  assert.ok(results.length > goldenScenarios().length + differential.length);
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
        b.element(3, "a").text(4, "js");
        b.append(3, [4]).append(0, [3]);
        bridge.applyBatch(b.bytes());
        // A batch gives no javascript: URL; a page script may.
        root.lastChild.setAttribute("href", "javascript:window.ran=1");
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

// Frames and links given script through a batch run nothing: the page refuses those edits.
const frames = JSON.parse(
  await runInPage(
    engine,
    `const root = document.createElement("div");
    document.body.appendChild(root);
    const interpreter = new window.dravik.EditInterpreter();
    interpreter.mount(root);
    window.ran = [];
    const b = new window.DravikBatch(1);
    b.element(1, "iframe").attr(1, "srcdoc", "<script>parent.ran.push('srcdoc')</script>");
    b.element(2, "iframe").attr(2, "src", "javascript:void parent.ran.push('src')");
    b.element(3, "a").attr(3, "href", "javascript:void window.ran.push('href')");
    b.append(0, [1, 2, 3]);
    let refused = "";
    try {
      interpreter.applyBatch(b.bytes());
    } catch (e) {
      refused = e.message;
    }
    root.querySelector("a").click();
    await new Promise((resolve) => setTimeout(resolve, 300));
    return JSON.stringify({ ran: window.ran, refused, html: root.innerHTML });`,
  ),
);

test(`${engine}: frames and links given script through a batch run nothing`, () => {
  assert.deepEqual(frames.ran, []);
  assert.match(frames.refused, /"srcdoc".*"src".*"href"/);
  assert.equal(frames.html, "<iframe></iframe><iframe></iframe><a></a>");
});

// Events that the engine makes itself (sizes, visibility, scrolling, a failed image) reach the
// native side with the members of their kind, every number finite.
const members = {
  resize: ["border_box_size", "content_box_size", "content_rect"],
  visible: [
    "bounding_client_rect",
    "intersection_rect",
    "root_bounds",
    "intersection_ratio",
    "is_intersecting",
    "time_ms",
  ],
  scroll: [
    "scroll_top",
    "scroll_left",
    "scroll_width",
    "scroll_height",
    "client_width",
    "client_height",
  ],
  error: ["load_error"],
};
const engineEvents = JSON.parse(
  await runInPage(
    engine,
    `const root = document.createElement("div");
    document.body.appendChild(root);
    const interpreter = new window.dravik.EditInterpreter();
    interpreter.mount(root);
    const got = [];
    interpreter.postEventSync = (body) => {
      got.push(JSON.parse(JSON.stringify(body)));
      return { preventDefault: false };
    };
    const b = new window.DravikBatch(1);
    b.element(1, "div").attr(1, "style", "width: 100px; height: 50px; overflow: auto");
    b.element(2, "div").attr(2, "style", "height: 500px").append(1, [2]);
    b.element(3, "img").attr(3, "src", "missing-image.png").append(0, [1, 3]);
    b.listen(1, "resize").listen(1, "visible").listen(1, "scroll").listen(3, "error");
    interpreter.applyBatch(b.bytes());
    const seen = (name) => got.some((e) => e.name === name);
    for (let i = 0; i < 100 && !Object.keys(${JSON.stringify(members)}).every(seen); ++i) {
      if (i % 10 === 5) root.firstChild.scrollTop += 10;
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    return JSON.stringify(got);`,
  ),
);

test(`${engine}: events made by the engine carry their kind's members`, () => {
  for (const [name, expected] of Object.entries(members)) {
    const body = engineEvents.find((e) => e.name === name);
    assert.ok(body, `no ${name} event among ${engineEvents.map((e) => e.name)}`);
    assert.equal(body.element, name === "error" ? 3 : 1, name);
    assert.deepEqual(Object.keys(body.data).sort(), [...expected].sort(), name);
    const numbers = JSON.stringify(body.data).match(/-?\d[\d.e+-]*/g) || [];
    for (const n of numbers) assert.ok(Number.isFinite(Number(n)), `${name}: ${n}`);
  }
  const scroll = engineEvents.find((e) => e.name === "scroll");
  assert.ok(scroll.data.scroll_top > 0, JSON.stringify(scroll.data));
  assert.equal(scroll.data.client_height, 50);
});
