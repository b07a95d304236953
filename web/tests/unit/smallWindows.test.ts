import { describe, expect, it } from "vitest";
import { hintKeyName, normaliseAgentMessage, parseAsrErrorPayload, shownError } from "../../src/pages/notification/logic";
import { isLoud, processingBackground, processingProgress } from "../../src/pages/overlay/logic";

describe("asr-error payload", () => {
  it.each([
    ['{"recordId":"r1","errorMessage":"Timeout"}', "r1", "Timeout"],
    ['{"errorMessage":"Timeout"}', null, "Timeout"],
    ['{"recordId":"","errorMessage":""}', null, ""],
    ["rec_2024-01-01_abc", "rec_2024-01-01_abc", ""],
    ["12345", "12345", ""],
    ["a".repeat(128), "a".repeat(128), ""],
    ["a".repeat(129), null, "a".repeat(129)],
    ["connection reset", null, "connection reset"],
    ["识别失败", null, "识别失败"],
    ["", null, ""],
    ['"r1"', null, '"r1"'],
  ])("%s", (payload, recordId, errorMessage) => {
    expect(parseAsrErrorPayload(payload)).toEqual({ recordId, errorMessage });
  });

  it("takes an object payload as it is", () => {
    expect(parseAsrErrorPayload({ recordId: "r3", errorMessage: "x" })).toEqual({ recordId: "r3", errorMessage: "x" });
    expect(parseAsrErrorPayload(null)).toEqual({ recordId: null, errorMessage: "" });
  });

  it("shows an error text only when it has no Han character", () => {
    expect(shownError("Timeout", "default")).toBe("Timeout");
    expect(shownError("", "default")).toBe("default");
    expect(shownError("Error: 超时", "default")).toBe("default");
  });
});

describe("notification texts", () => {
  it("names the hint's keys", () => {
    expect(hintKeyName({ unified_hotkey: { keys: ["RAlt", "LShift"] } })).toBe("Right Alt + Left Shift");
    expect(hintKeyName({ unified_hotkey: { keys: ["LCmd", "Fn", "F13"] } })).toBe("Left Command + Fn + F13");
    expect(hintKeyName({ unified_hotkey: { keys: [] } })).toBe("Right Alt");
    expect(hintKeyName(null)).toBe("Right Alt");
  });

  it("squeezes and cuts agent messages", () => {
    expect(normaliseAgentMessage("  a \n\t b  ")).toBe("a b");
    expect(normaliseAgentMessage("x".repeat(161))).toBe("x".repeat(161));
    expect(normaliseAgentMessage(`${"x".repeat(400)}\n\n(end)`)).toBe(`${"x".repeat(400)} (end)`);
    expect(normaliseAgentMessage(42)).toBe("");
  });
});

describe("overlay", () => {
  it("counts a level as loud above the threshold only", () => {
    expect([0.0001, 0.00011, 0, Number.NaN, "0.5"].map(isLoud)).toEqual([false, true, false, false, false]);
  });

  it.each([
    [0, 0],
    [1500, 78.75],
    [3000, 90],
    [5000, 91],
    [13000, 95],
    [20000, 95],
  ])("progress after %i ms is %f", (ms, expected) => {
    expect(processingProgress(ms)).toBeCloseTo(expected, 10);
  });

  it("keeps the fill's edge inside the bar", () => {
    expect(processingBackground(0.5)).toBe("linear-gradient(to right, #343434 0%, #343434 0%, #5a5a5a 0%, #5a5a5a 0.5%, #000000 0.5%, #000000 100%)");
    expect(processingBackground(120)).toContain("#5a5a5a 95%, #000000 95%");
  });
});
