import { describe, expect, it } from "vitest";
import { featuresOf } from "../../src/runtime/flavour";
import { historyArgs, historyRecords, recordTime } from "../../src/pages/main/knowledge/history";

describe("write history", () => {
  it.each([
    ["me", null, { target: "me" }],
    ["dict", null, { target: "dictionary" }],
    ["topics", "Plan", { target: "knowledge", title: "Plan" }],
    ["me", "Plan", { target: "me" }],
  ] as const)("view %s with note %s asks for %j", (view, note, args) => expect(historyArgs(view, note)).toEqual(args));

  it("keeps record objects and reads missing fields as empty", () => {
    expect(historyRecords([{ at: "2026-03-10T01:00:00Z", summary: "Added Ada", episode_id: "ep1" }, null, 3, { summary: 5 }])).toEqual([
      { at: "2026-03-10T01:00:00Z", summary: "Added Ada", episode_id: "ep1" },
      { at: "", summary: "", episode_id: "" },
    ]);
    expect(historyRecords({ records: [] })).toEqual([]);
  });

  const now = new Date(2026, 2, 10, 12, 0);
  it.each([
    [new Date(2026, 2, 10, 9, 5).toISOString(), { day: "today", date: "2026-03-10", time: "09:05 AM" }],
    [new Date(2026, 2, 9, 23, 59).toISOString(), { day: "yesterday", date: "2026-03-09", time: "11:59 PM" }],
    [new Date(2026, 1, 28, 14, 30).toISOString(), { day: null, date: "2026-02-28", time: "02:30 PM" }],
    ["not a time", null],
    ["", null],
  ])("%s reads as %j", (at, out) => expect(recordTime(at, now, "en")).toEqual(out));

  it("turns the internal features on only in the internal flavour", () => {
    expect(featuresOf("public")).toEqual({ memoryLearningHistory: false, agentTraceViewer: false, screenshotEvidenceDebugLabels: false });
    expect(featuresOf("internal")).toEqual({ memoryLearningHistory: true, agentTraceViewer: true, screenshotEvidenceDebugLabels: true });
  });
});
