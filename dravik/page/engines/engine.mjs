// Runs a script in a real engine's page that holds the interpreter scripts, the page cases and
// the golden batches: Chromium (Debian's, driven by playwright-core) or WebKitGTK (through
// dravik_webkit_eval on a private display).
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { promisify } from "node:util";
import { goldenScenarios, pageDir } from "../tests/page.mjs";

const scriptFiles = [
  "edit_interpreter.js",
  "native_interpreter.js",
  "query_channel.js",
  "tests/batch.js",
  "tests/page_cases.js",
  "tests/markup_cases.js",
];

// The page's HTML: the scripts inline, and the goldens as `window.goldens` ([{name, steps}],
// batches in base64, read back by `goldenSteps`).
function pageHtml(data) {
  const goldens = goldenScenarios().map(({ name, steps }) => ({
    name,
    steps: steps.map(({ batch, html }) => ({ batch: Buffer.from(batch).toString("base64"), html })),
  }));
  const inline = (text) => `<script>${text.replace(/<\/script/gi, "<\\/script")}</script>`;
  return [
    '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>',
    ...scriptFiles.map((f) => inline(readFileSync(join(pageDir, f), "utf8"))),
    inline(`window.goldens = ${JSON.stringify(goldens)};
window.goldenSteps = (steps) => steps.map(({ batch, html }) => ({
  batch: Uint8Array.from(atob(batch), (c) => c.charCodeAt(0)), html }));`),
    inline(`window.pageData = ${JSON.stringify(data === undefined ? null : data)};`),
    "</body></html>",
  ].join("\n");
}

export const engineName = () => process.env.DRAVIK_ENGINE || "chromium";

// Runs `body` (an async function body whose result is a string) in a fresh page of the engine
// and returns that string; `data` is in the page as `window.pageData`. Throws when the engine
// cannot start or the script fails.
export async function runInPage(engine, body, data) {
  const dir = mkdtempSync(join(tmpdir(), "dravik-page-"));
  try {
    const file = join(dir, "index.html");
    writeFileSync(file, pageHtml(data));
    const url = pathToFileURL(file).href;
    if (engine === "chromium") return await runInChromium(url, body);
    if (engine === "webkit") return await runInWebKit(url, body);
    throw new Error(`unknown engine ${engine}`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

async function runInChromium(url, body) {
  return withChromiumPage(url, (page) => page.evaluate(`(async () => {${body}\n})()`));
}

// Calls `fn(page, context)` with a Chromium page on `url` (the test page when none is given).
export async function withChromiumPage(url, fn) {
  if (!url) {
    const dir = mkdtempSync(join(tmpdir(), "dravik-page-"));
    try {
      const file = join(dir, "index.html");
      writeFileSync(file, pageHtml());
      return await withChromiumPage(pathToFileURL(file).href, fn);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
  const { chromium } = await import("playwright-core");
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox"],
  });
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url);
    return await fn(page, context);
  } finally {
    await browser.close();
  }
}

async function runInWebKit(url, body) {
  const display = process.env.KV_WITH_DISPLAY;
  const evaluator = process.env.DRAVIK_WEBKIT_EVAL;
  if (!display || !evaluator) throw new Error("KV_WITH_DISPLAY and DRAVIK_WEBKIT_EVAL are needed");
  const out = join(new URL(url).pathname, "..", "result.txt");
  await promisify(execFile)(display, [evaluator, url, body, out], {
    maxBuffer: 64 << 20,
    env: { ...process.env, NO_AT_BRIDGE: "1" },
  });
  return readFileSync(out, "utf8");
}
