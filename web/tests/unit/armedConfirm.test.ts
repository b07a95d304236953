import { describe, expect, it } from "vitest";
import { TYPING_PAUSE_MS, typedKey } from "../../src/controls/useArmedConfirm";

describe("armed confirmation", () => {
  it("takes characters, repeats and quick Enter or Space as typing", () => {
    const table: Array<[string, boolean, number | null, boolean]> = [
      ["a", false, null, true],
      ["Z", false, 5000, true],
      ["é", false, 5000, true],
      [" ", false, 0, true],
      [" ", false, TYPING_PAUSE_MS - 1, true],
      [" ", false, TYPING_PAUSE_MS, false],
      ["Enter", false, 120, true],
      ["Enter", true, 5000, true],
      ["Enter", false, 5000, false],
      // The first key on the button, after it got the focus some other way.
      ["Enter", false, null, false],
      ["Tab", false, 0, false],
      ["Shift", false, 0, false],
    ];
    for (const [key, repeat, since, typed] of table) expect(typedKey(key, repeat, since), `${key} ${repeat} ${since}`).toBe(typed);
  });
});
