import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { APP_COMMANDS, PLUGIN_COMMANDS } from "../../src/runtime/commands";

// The back end's sources, read as text: the command table's fixed list and
// the shell's plugin dispatch.
const source = (path: string) => readFileSync(new URL(`../../../src/${path}`, import.meta.url), "utf8");

describe("the command names the pages may call", () => {
  it("are the back end's command table, name for name and in its order", () => {
    const golden = [...source("commands/golden_list.cpp").matchAll(/GoldenCommand\{\s*"([^"]+)"/g)].map((m) => m[1]);
    expect(golden.length).toBeGreaterThan(100);
    expect([...APP_COMMANDS]).toEqual(golden);
  });

  it("name plugin commands the shell dispatches, by their full name or their plugin's prefix", () => {
    const dispatch = source("plugins/plugin_commands.cpp");
    for (const name of PLUGIN_COMMANDS) {
      const prefix = name.slice(0, name.indexOf("|") + 1);
      expect(dispatch.includes(`"${name}"`) || dispatch.includes(`starts_with("${prefix}")`), name).toBe(true);
    }
  });

  it("hold no name twice", () => {
    const all = [...APP_COMMANDS, ...PLUGIN_COMMANDS];
    expect(new Set(all).size).toBe(all.length);
  });
});
