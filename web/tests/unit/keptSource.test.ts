import { describe, expect, it } from "vitest";
import { keptMarkdown, type KeptSource } from "../../src/pages/main/editor/keptSource";

// A source and its parts in order: blocks by their text (a leading "?"
// marks one not sure to read back as itself), link definitions as "def:".
function kept(source: string, parts: string[]): KeptSource<string> {
  const blocks: KeptSource<string>["blocks"][number][] = [];
  const extras: { from: number; to: number }[] = [];
  let at = 0;
  for (const part of parts) {
    const extra = part.startsWith("def:");
    const unsure = part.startsWith("?");
    const text = extra ? part.slice(4) : unsure ? part.slice(1) : part;
    const from = source.indexOf(text, at);
    if (from < 0) throw new Error(`${text} is not in the source`);
    at = from + text.length;
    if (extra) extras.push({ from, to: at });
    else blocks.push({ node: text, from, to: at, sure: !unsure });
  }
  return { source, blocks, extras };
}

// The blocks now: a block written anew shows as <text>; "" is a line left
// empty, an empty line of its own between the blocks around it.
const writer = {
  same: (a: string, b: string) => a === b,
  blank: (n: string) => n === "",
  write(nodes: readonly string[]) {
    let out = "";
    let empty = 0;
    for (const n of nodes) {
      if (n === "") empty += 1;
      else {
        out += (out ? `\n\n${"\n".repeat(empty)}` : "") + `<${n}>`;
        empty = 0;
      }
    }
    return out;
  },
};

describe("keptMarkdown", () => {
  const SOURCE = "Title\n=====\n\nSee [a].\n\n---\n\n\nLast line\n";
  const PARTS = ["Title\n=====", "See [a].", "---", "Last line"];

  it.each([
    ["nothing changed", PARTS, SOURCE],
    ["the last block changed", ["Title\n=====", "See [a].", "---", "Last line!"], "Title\n=====\n\nSee [a].\n\n---\n\n\n<Last line!>\n"],
    ["the first and the last changed", ["Title!", "See [a].", "---", "Last!"], "<Title!>\n\nSee [a].\n\n---\n\n\n<Last!>\n"],
    ["a block inserted after another", ["Title\n=====", "See [a].", "New", "---", "Last line"], "Title\n=====\n\nSee [a].\n\n<New>\n\n---\n\n\nLast line\n"],
    ["a block inserted first", ["New", ...PARTS], "<New>\n\nTitle\n=====\n\nSee [a].\n\n---\n\n\nLast line\n"],
    ["a block split in two", ["Title\n=====", "See", "[a].", "---", "Last line"], "Title\n=====\n\n<See>\n\n<[a].>\n\n---\n\n\nLast line\n"],
    ["two blocks merged", ["Title\n=====", "See [a].---", "Last line"], "Title\n=====\n\n<See [a].--->\n\n\nLast line\n"],
    ["a middle block removed with its gap", ["Title\n=====", "---", "Last line"], "Title\n=====\n\n---\n\n\nLast line\n"],
    ["the last block removed with the gap before it", ["Title\n=====", "See [a].", "---"], "Title\n=====\n\nSee [a].\n\n---\n"],
    ["every block removed", [], "\n"],
  ])("%s", (_, now, expected) => {
    expect(keptMarkdown(kept(SOURCE, PARTS), now, writer)).toBe(expected);
  });

  it("writes each line left empty as an empty line of its own", () => {
    const source = "One\n\nTwo\n";
    const parts = ["One", "Two"];
    for (const [now, expected] of [
      [["One", "", "Two"], "One\n\n\nTwo\n"],
      [["One", "", "", "Two"], "One\n\n\n\nTwo\n"],
      [["", "One", "Two"], "\nOne\n\nTwo\n"],
      [["One", "Two", ""], "One\n\nTwo\n\n"],
      [["One", "New", "", "Two"], "One\n\n<New>\n\n\nTwo\n"],
      [["One", "", "New", "Two"], "One\n\n\n<New>\n\nTwo\n"],
      [["One", "A", "", "B", "Two"], "One\n\n<A>\n\n\n<B>\n\nTwo\n"],
      // A changed block emptied: its line stays, empty, with one gap.
      [["", "Two"], "\nTwo\n"],
      [["One", ""], "One\n\n"],
    ] as const) {
      expect(keptMarkdown(kept(source, parts), now, writer), JSON.stringify(now)).toBe(expected);
    }
    expect(keptMarkdown(kept("", []), ["", "Notes"], writer)).toBe("\n<Notes>");
  });

  it("writes a block that may not read back as itself anew, and keeps its neighbours", () => {
    const source = "One\n\nTwo\n\nThree";
    expect(keptMarkdown(kept(source, ["One", "?Two", "Three"]), ["One", "Two", "Three!"], writer)).toBe("One\n\n<Two>\n\n<Three!>");
    expect(keptMarkdown(kept(source, ["One", "?Two", "Three"]), ["One", "Two", "Three"], writer)).toBe("One\n\n<Two>\n\nThree");
  });

  it("keeps link definitions where they stand, and after the blocks that replaced them", () => {
    const source = "See [x][r].\n\n[r]: https://example.com\n\nLast\n\n[s]: https://example.org";
    const parts = ["See [x][r].", "def:[r]: https://example.com", "Last", "def:[s]: https://example.org"];
    expect(keptMarkdown(kept(source, parts), ["See [x][r].", "Last!"], writer)).toBe("See [x][r].\n\n[r]: https://example.com\n\n<Last!>\n\n[s]: https://example.org");
    expect(keptMarkdown(kept(source, parts), ["Both"], writer)).toBe("<Both>\n\n[r]: https://example.com\n\n[s]: https://example.org");
    // Removed with nothing in its place, a block takes one gap and leaves the definitions.
    expect(keptMarkdown(kept(source, parts), ["See [x][r]."], writer)).toBe("See [x][r].\n\n[r]: https://example.com\n\n[s]: https://example.org");
    expect(keptMarkdown(kept(source, parts), ["Last"], writer)).toBe("[r]: https://example.com\n\nLast\n\n[s]: https://example.org");
  });

  it("writes new text with the source's line ends", () => {
    const source = "One\r\n\r\nTwo\r\n";
    const crlf = { ...writer, write: () => "A\nB" };
    expect(keptMarkdown(kept(source, ["One", "Two"]), ["One", "New", "Two"], crlf)).toBe("One\r\n\r\nA\r\nB\r\n\r\nTwo\r\n");
  });

  it("writes into a source that had no block", () => {
    expect(keptMarkdown(kept("", []), ["Notes"], writer)).toBe("<Notes>");
    expect(keptMarkdown(kept("[r]: https://example.com\n", ["def:[r]: https://example.com"]), ["Notes"], writer)).toBe("[r]: https://example.com\n\n<Notes>\n");
  });
});
