import { describe, expect, it } from "vitest";
import { demoFrame, keyboardPressed, processingProgress } from "../../src/pages/main/onboarding/demo";

describe("the shortcut step's keyboard", () => {
  it.each([
    [0, false], [599, false], [600, true], [999, true], [1000, false],
    [2599, false], [2600, true], [2999, true], [3000, false], [20_600, true],
  ])("at %i ms pressed is %s", (t, pressed) => {
    expect(keyboardPressed(t)).toBe(pressed);
  });
});

describe("the tap and hold demo cycles", () => {
  // Times are counted from the step's opening; the cycle starts 700 ms later.
  it.each([
    ["tap", 0, false, "idle", -1],
    ["tap", 699, false, "idle", -1],
    ["tap", 700, true, "recording", 0],
    ["tap", 919, true, "recording", 0],
    ["tap", 920, false, "recording", 0],
    ["tap", 2399, false, "recording", 0],
    ["tap", 2400, true, "recording", 0],
    ["tap", 2619, true, "recording", 0],
    ["tap", 2620, false, "processing", 0],
    ["tap", 3449, false, "processing", 0],
    ["tap", 3450, false, "result", 0],
    ["tap", 8449, false, "result", 0],
    ["tap", 8450, true, "recording", 1],
    ["hold", 700, true, "recording", 0],
    ["hold", 1799, true, "recording", 0],
    ["hold", 1800, false, "processing", 0],
    ["hold", 3899, false, "processing", 0],
    ["hold", 3900, false, "result", 0],
    ["hold", 9349, false, "result", 0],
    ["hold", 9350, true, "recording", 1],
    ["hold", 700 + 2 * 8650 + 1100, false, "processing", 2],
  ] as const)("%s at %i ms: key down %s, %s, cycle %i", (kind, t, keyDown, phase, cycle) => {
    const frame = demoFrame(kind, t);
    expect({ keyDown: frame.keyDown, phase: frame.phase, cycle: frame.cycle }).toEqual({ keyDown, phase, cycle });
  });

  it("counts the processing time from the last key release and holds it at the script's total", () => {
    expect(demoFrame("tap", 2620 + 400)).toMatchObject({ processingElapsed: 400, processingTotal: 830 });
    expect(demoFrame("tap", 5000)).toMatchObject({ phase: "result", processingElapsed: 830 });
    expect(demoFrame("hold", 1800 + 1000)).toMatchObject({ processingElapsed: 1000, processingTotal: 2100 });
    expect(demoFrame("hold", 1000).processingElapsed).toBe(0);
  });
});

describe("the processing bar", () => {
  it.each([
    // Up to 900 ms of processing: linear to 96 %.
    [0, 830, 0],
    [415, 830, 48],
    [830, 830, 96],
    [2000, 830, 96],
    [450, 900, 48],
    [900, 900, 96],
    // Longer: ease-out to 90 % in 900 ms, then 0.5 % a second up to 95 %.
    [0, 2100, 0],
    [450, 2100, 78.75],
    [900, 2100, 90],
    [2900, 2100, 91],
    [10_900, 2100, 95],
    [60_000, 2100, 95],
  ])("%i ms of %i ms shows %d %%", (elapsed, total, percent) => {
    expect(processingProgress(elapsed, total)).toBeCloseTo(percent, 6);
  });

  it("never goes backwards while the processing runs", () => {
    for (const total of [830, 2100]) {
      let last = -1;
      for (let t = 0; t <= 12_000; t += 50) {
        const p = processingProgress(t, total);
        expect(p).toBeGreaterThanOrEqual(last);
        last = p;
      }
    }
  });
});
