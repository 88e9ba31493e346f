// Drives Debian's Chromium (never a downloaded browser) against a web remote on this machine's
// loopback and prints what it saw as one JSON line. Usage:
//   node remote_page.mjs <folder holding playwright-core's package.json> <port>
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

const [toolsDir, portText] = process.argv.slice(2);
const port = Number(portText);
const { chromium } = createRequire(path.join(toolsDir, "package.json"))("playwright-core");

const otherPort = 8000;
const results = {};
const userDataDir = mkdtempSync(path.join(os.tmpdir(), "kv-chromium-"));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--host-resolver-rules=MAP evil.example 127.0.0.1, MAP studio.local 127.0.0.1",
  ],
});
const other = http.createServer((request, response) => {
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.end(
    `<script>
      const socket = new WebSocket("ws://127.0.0.1:${port}/ws");
      socket.onopen = () => (window.outcome = "open");
      socket.onerror = () => (window.outcome = "error");
    </script>`,
  );
});
const wait = { timeout: 15000 };

try {
  // The remote's page loads, receives the engine's greeting and sends a command.
  const page = await context.newPage();
  const loaded = await page.goto(`http://127.0.0.1:${port}/`);
  results.status = loaded.status();
  await page.waitForFunction(
    () => window.received?.some((l) => l.startsWith("State(")),
    null,
    wait,
  );
  results.first = await page.evaluate(() =>
    window.received.slice(0, 2).map((l) => l.split("(")[0]),
  );
  await page.evaluate(() => window.sendLine("Stop"));
  // The relay's text ping comes within 3 s; the page answers it with a pong line.
  await page.waitForFunction(() => window.received.includes("ping"), null, wait);
  results.pinged = true;
  results.open = await page.evaluate(() => window.socketState);

  // A page of another origin cannot open the remote's WebSocket.
  await new Promise((resolve) => other.listen(otherPort, "127.0.0.1", resolve));
  const console = [];
  const foreign = await context.newPage();
  foreign.on("console", (message) => console.push(message.text()));
  await foreign.goto(`http://127.0.0.1:${otherPort}/`);
  await foreign.waitForFunction(() => window.outcome !== undefined, null, wait);
  results.foreign = await foreign.evaluate(() => window.outcome);
  results.foreignConsole = console;

  // Names that resolve here: one of another site is refused, a local-network name admitted.
  // Chromium turns an empty error answer into a failed navigation; the answer is seen anyway.
  const evil = await context.newPage();
  const evilAnswer = evil.waitForEvent("response", wait);
  await evil.goto(`http://evil.example:${port}/`).catch(() => {});
  results.evil = (await evilAnswer).status();
  const studio = await context.newPage();
  results.studio = (await studio.goto(`http://studio.local:${port}/`)).status();
  await studio.waitForFunction(
    () => window.received?.some((l) => l.startsWith("Hello(")),
    null,
    wait,
  );
  results.studioHello = true;
} catch (error) {
  results.error = String(error);
} finally {
  other.close();
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(results) + "\n");
