import { readFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
// @ts-expect-error plain build script without types
import { hasText, literalKeys, missingKeys } from "../../scripts/check-text-keys.mjs";

const root = join(import.meta.dirname, "..", "..");
const en = JSON.parse(readFileSync(join(root, "src/locales/en.json"), "utf8"));

describe("text key check", () => {
  it("finds literal keys only", () => {
    const source = readFileSync(join(root, "tests/fixtures/keys/src/page.tsx"), "utf8");
    expect(literalKeys(source)).toEqual(["common.save", "nav.home", "common.nope", "missing.section"]);
    expect(hasText(en, "common")).toBe(false);
  });

  it("reports the missing keys and fails the build step", () => {
    expect(missingKeys(join(root, "tests/fixtures/keys/src"), en)).toEqual(["page.tsx: common.nope", "page.tsx: missing.section"]);
    const run = spawnSync(process.execPath, [join(root, "scripts/check-text-keys.mjs"), join(root, "tests/fixtures/keys/src")], { encoding: "utf8" });
    expect(run.status).toBe(1);
    expect(run.stderr).toContain("common.nope");
  });

  it("passes on the page sources", () => {
    expect(missingKeys(join(root, "src"), en)).toEqual([]);
  });
});
