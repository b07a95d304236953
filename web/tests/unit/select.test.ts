import { describe, expect, it } from "vitest";
import { filterItems, flatten, moveHighlight, searchShown, type SelectItem } from "../../src/controls/selectLogic";

const opts = (flags: boolean[]) => flags.map((disabled) => ({ disabled }));

describe("select logic", () => {
  it.each([
    [[false, false, false], -1, 1, 0],
    [[false, false, false], -1, -1, 2],
    [[false, false, false], 2, 1, 0],
    [[false, false, false], 0, -1, 2],
    [[false, true, false], 0, 1, 2],
    [[false, true, true], 0, 1, 0],
    [[true, true], -1, 1, -1],
    [[], -1, 1, -1],
    [[true, false, true], -1, -1, 1],
  ] as const)("moveHighlight(%j, %i, %i) = %i", (flags, from, dir, expected) => {
    expect(moveHighlight(opts([...flags]), from, dir)).toBe(expected);
  });

  it("filters labels without regard to case and drops empty groups", () => {
    const items: SelectItem[] = [
      { value: "a", label: "Alpha" },
      { label: "Group", options: [{ value: "b", label: "Beta" }, { value: "c", label: "ALPINE" }] },
      { label: "Empty", options: [{ value: "d", label: "Delta" }] },
    ];
    expect(flatten(filterItems(items, "alp")).map((o) => o.value)).toEqual(["a", "c"]);
    expect(filterItems(items, "alp").map((i) => i.label)).toEqual(["Alpha", "Group"]);
    expect(filterItems(items, "  ")).toBe(items);
    expect(filterItems(items, "zzz")).toEqual([]);
  });

  it("shows the search field only when allowed and above ten options", () => {
    expect(searchShown(true, 10)).toBe(false);
    expect(searchShown(true, 11)).toBe(true);
    expect(searchShown(false, 50)).toBe(false);
  });
});
