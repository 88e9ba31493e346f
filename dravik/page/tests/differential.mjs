// The differential scenarios of the C++ tests (random trees changed over several renders, with
// each render's diffed batch, the fresh render's batch and TestDom's markup), made by running
// the C++ test that checks them, whose path is in DRAVIK_TESTS.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// [{name, steps: [{batch, fresh, html}]}], batches in base64. DRAVIK_DIFFERENTIAL_SEEDS (and
// _FIRST_SEED) choose the trees, 60 from the first by default.
export function differentialScenarios() {
  const binary = process.env.DRAVIK_TESTS;
  if (!binary) throw new Error("DRAVIK_TESTS must name the dravik_tests executable");
  const dir = mkdtempSync(join(tmpdir(), "dravik-differential-"));
  try {
    const out = join(dir, "scenarios.json");
    execFileSync(binary, ["--gtest_filter=DifferentialTest.*"], {
      env: {
        ...process.env,
        DRAVIK_DIFFERENTIAL_OUT: out,
        DRAVIK_DIFFERENTIAL_SEEDS: process.env.DRAVIK_DIFFERENTIAL_SEEDS || "60",
      },
      stdio: ["ignore", "ignore", "inherit"],
    });
    return JSON.parse(readFileSync(out, "utf8"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export const fromBase64 = (steps) =>
  steps.map(({ batch, fresh, html }) => ({
    batch: new Uint8Array(Buffer.from(batch, "base64")),
    fresh: new Uint8Array(Buffer.from(fresh, "base64")),
    html,
  }));
