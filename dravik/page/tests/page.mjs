// A jsdom page with the interpreter scripts loaded, as the shell's index page loads them.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";

const here = dirname(fileURLToPath(import.meta.url));
export const pageDir = join(here, "..");
export const goldenDir = process.env.DRAVIK_GOLDEN_DIR || join(pageDir, "..", "tests", "golden");

const scripts = ["edit_interpreter.js", "native_interpreter.js", "query_channel.js"].map((f) =>
  readFileSync(join(pageDir, f), "utf8"),
);

// Returns the jsdom window with window.ipc recording posted messages in `ipcMessages`.
export function makePage({ before } = {}) {
  const dom = new JSDOM('<!DOCTYPE html><html><body><div id="main"></div></body></html>', {
    // As in the engines: scripting on (so <noscript> holds raw text), and a script element that
    // reached the page would run.
    runScripts: "dangerously",
    pretendToBeVisual: true,
  });
  const window = dom.window;
  // Browsers have these; jsdom leaves them out.
  window.TextDecoder = TextDecoder;
  window.TextEncoder = TextEncoder;
  window.ipcMessages = [];
  window.ipc = { postMessage: (text) => window.ipcMessages.push(JSON.parse(text)) };
  if (before) before(window);
  for (const s of scripts) window.eval(s);
  return window;
}

// jsdom's serialiser predates the escaping of < and > inside attribute values, which the real
// engines do (their suites compare the exact markup); everything else is compared as printed.
export const jsdomMarkup = (html) =>
  html.replace(/="[^"]*"/g, (value) => value.replaceAll("&lt;", "<").replaceAll("&gt;", ">"));

export function goldenScenarios() {
  return readdirSync(goldenDir, { withFileTypes: true })
    .filter((d) => d.isDirectory())
    .map((d) => {
      const dir = join(goldenDir, d.name);
      const steps = readdirSync(dir)
        .filter((f) => f.endsWith(".bin"))
        .map((f) => Number(f.slice(0, -4)))
        .sort((a, b) => a - b)
        .map((n) => ({
          batch: new Uint8Array(readFileSync(join(dir, `${n}.bin`))),
          html: readFileSync(join(dir, `${n}.html`), "utf8"),
        }));
      return { name: d.name, steps };
    });
}
