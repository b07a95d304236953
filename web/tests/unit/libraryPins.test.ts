import { describe, expect, it } from "vitest";
import { DEFAULT_PINS, dropPin, droppedKey, favouriteRows, headingLines, insertionIndex, LAYOUT_KEY, otherNotes, PINS_KEY, readPins, renamePin } from "../../src/pages/main/library/pins";

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  const writes: Array<[string, string]> = [];
  return {
    data,
    writes,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => {
      writes.push([k, v]);
      data.set(k, v);
    },
  };
}

describe("stored pins", () => {
  it("uses the defaults on a first start and writes only the layout marker", () => {
    const s = memory();
    expect(readPins(s)).toEqual(DEFAULT_PINS);
    expect(s.writes).toEqual([[LAYOUT_KEY, "true"]]);
  });
  it("replaces a value that is not an array with the defaults", () => {
    const s = memory({ [PINS_KEY]: "{nope" });
    expect(readPins(s)).toEqual(DEFAULT_PINS);
    expect(s.data.get(PINS_KEY)).toBe(JSON.stringify(DEFAULT_PINS));
  });
  it("moves About Me and FAQ to the front once for the older layout", () => {
    const s = memory({ [PINS_KEY]: JSON.stringify(["n1", "FAQ", 3, "style", "n1", "About Me"]) });
    expect(readPins(s)).toEqual(["About Me", "FAQ", "n1", "style"]);
    expect(s.data.get(LAYOUT_KEY)).toBe("true");
    s.data.set(PINS_KEY, JSON.stringify(["n1", "FAQ"]));
    s.writes.length = 0;
    expect(readPins(s)).toEqual(["n1", "FAQ"]);
    expect(s.writes).toEqual([]);
  });
  it("keeps working when storage throws", () => {
    const broken = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("denied"); } };
    expect(readPins(broken)).toEqual(DEFAULT_PINS);
  });
});

describe("dropping and renaming", () => {
  const pins = ["About Me", "FAQ", "style", "skills", "gone", "dict"];
  const shown = ["About Me", "FAQ", "style", "dict"];
  it.each([
    ["n9", 0, ["n9", "About Me", "FAQ", "style", "skills", "gone", "dict"]],
    ["n9", 4, ["About Me", "FAQ", "style", "skills", "gone", "dict", "n9"]],
    ["dict", 1, ["About Me", "dict", "FAQ", "style", "skills", "gone"]],
    ["About Me", 3, ["FAQ", "style", "skills", "gone", "About Me", "dict"]],
    ["FAQ", 1, pins],
  ])("%s dropped at %d", (key, index, out) => expect(dropPin(pins, shown, key, index)).toEqual(out));

  it("counts rows whose middle is above the pointer", () => {
    expect([0, 15, 25, 100].map((y) => insertionIndex([10, 20, 30], y))).toEqual([0, 1, 2, 3]);
  });
  it("reads the key from the pin, the doc or the prefixed text", () => {
    const from = (data: Record<string, string>) => droppedKey((t) => data[t] ?? "");
    expect(from({ "text/dvz-pin-key": "a", "text/dvz-doc-key": "b" })).toBe("a");
    expect(from({ "text/dvz-doc-key": "b" })).toBe("b");
    expect(from({ "text/plain": "dvz-pin-key:c" })).toBe("c");
    expect(from({ "text/plain": "dvz-doc-key:d" })).toBe("d");
    expect(from({})).toBeNull();
  });
  it("renames a pinned note in place", () => {
    expect(renamePin(["a", "old", "b"], "old", "new")).toEqual(["a", "new", "b"]);
    const same = ["a"];
    expect(renamePin(same, "x", "y")).toBe(same);
  });
});

describe("rows and cards", () => {
  const note = (id: string, extra = {}) => ({ id, title: id, type: "note", updated_at: "2026-01-01T00:00:00Z", ...extra });
  it("hides skills and pins of unknown notes", () => {
    expect(favouriteRows(["skills", "style", "n1", "missing", "dict"], [note("n1")]).map((r) => r.key)).toEqual(["style", "n1", "dict"]);
  });
  it("shows three headings and the count of the rest", () => {
    expect(headingLines(["a", "b", "c", "d", "e"])).toEqual(["a", "b", "c", "+2"]);
    expect(headingLines(["a", "b", "c"])).toEqual(["a", "b", "c"]);
  });
  it("orders other notes newest first and leaves the built-in ones out", () => {
    const list = [note("a", { updated_at: "2026-01-01T00:00:00Z" }), note("b", { updated_at: "2026-03-01T00:00:00Z" }), note("About Me", { always_load_role: "about_me" })];
    expect(otherNotes(list).map((n) => n.id)).toEqual(["b", "a"]);
  });
});
