import { describe, expect, it } from "vitest";
import { applyChange, displayGroups, groupLabel, noteNameInvalid, parseDictionary, readLine, serialiseDictionary, type Entry } from "../../src/pages/main/knowledge/dictionary";

const U = "Undated";
const term = (t: string, date: string | null = null): Entry => ({ kind: "term", term: t, date });
const rule = (from: string, to: string, date: string | null = null): Entry => ({ kind: "rule", from, to, date });

describe("reading lines", () => {
  it.each([
    ["A改成B", { kind: "rule", from: "A", to: "B" }],
    ["- foo -> bar", { kind: "rule", from: "foo", to: "bar" }],
    ["• x => y z", { kind: "rule", from: "x", to: "y z" }],
    ["甲 纠正为 乙", { kind: "rule", from: "甲", to: "乙" }],
    ["a → b → c", { kind: "rule", from: "a", to: "b c" }],
    ["* Dovize", { kind: "term", term: "Dovize" }],
    ["x".repeat(28), { kind: "term", term: "x".repeat(28) }],
    ["x".repeat(29), null],
    ["note: not a term", null],
    ["句子。", null],
    ["", null],
  ])("%j → %j", (line, out) => expect(readLine(line)).toEqual(out));
});

describe("the document", () => {
  it("reads dates, drops a rule written twice and keeps unread lines by group", () => {
    const doc = "# Dictionary\n\n# 2026-03-09\n\n- foo -> bar\nfoo → bar\nnote: keep me\n\n# Undated\n\nDovize\n" + "y".repeat(29) + "\n";
    const parsed = parseDictionary(doc, U);
    expect(parsed.entries).toEqual([rule("foo", "bar", "2026-03-09"), term("Dovize")]);
    expect([...parsed.extras]).toEqual([["", ["# Dictionary", "y".repeat(29)]], ["2026-03-09", ["note: keep me"]]]);
    expect(serialiseDictionary(parsed, U)).toBe("# 2026-03-09\n\nfoo → bar\nnote: keep me\n\n# Undated\n\nDovize\n# Dictionary\n" + "y".repeat(29) + "\n");
    expect(parseDictionary("# 未记录时间\n\nA\n", U).entries).toEqual([term("A")]);
  });

  it("writes nothing for a term already there or an edit into itself", () => {
    const doc = "# 2026-03-01\n\nDovize\n";
    expect(applyChange(doc, { op: "add", entry: term(" Dovize ") }, "2026-03-10", U)).toBeNull();
    expect(applyChange(doc, { op: "edit", from: term("Dovize"), to: term("Dovize") }, "2026-03-10", U)).toBeNull();
    expect(applyChange(doc, { op: "delete", entry: term("Other") }, "2026-03-10", U)).toBeNull();
  });

  it("puts a new or edited entry first under today's date and keeps a user comment line", () => {
    const doc = "# 2026-03-01\n\nDovize\nremember: names matter\n";
    expect(applyChange(doc, { op: "add", entry: rule("dough vise", "Dovize") }, "2026-03-10", U)).toBe("# 2026-03-10\n\ndough vise → Dovize\n\n# 2026-03-01\n\nDovize\nremember: names matter\n");
    expect(applyChange(doc, { op: "edit", from: term("Dovize"), to: term("Dovize Pro") }, "2026-03-10", U)).toBe("# 2026-03-10\n\nDovize Pro\n\n# 2026-03-01\n\nremember: names matter\n");
    expect(applyChange("# 2026-03-01\n\nA\n", { op: "delete", entry: term("A") }, "2026-03-10", U)).toBe("");
  });

  it("rewrites a rule found with -> and → as one arrow line", () => {
    const doc = "# 2026-03-01\n\nfoo -> bar\nfoo → bar\n";
    expect(applyChange(doc, { op: "add", entry: term("baz") }, "2026-03-01", U)).toBe("# 2026-03-01\n\nbaz\nfoo → bar\n");
  });
});

describe("display", () => {
  it("groups newest first with the undated group last", () => {
    const groups = displayGroups([term("a", "2026-03-01"), term("b"), term("c", "2026-03-09"), term("d", "2026-03-01")]);
    expect(groups.map((g) => [g.key, g.entries.map((e) => (e.kind === "term" ? e.term : ""))])).toEqual([["2026-03-09", ["c"]], ["2026-03-01", ["a", "d"]], ["", ["b"]]]);
  });
  it("labels today, yesterday and other dates", () => {
    const now = new Date(2026, 2, 10, 9);
    expect(groupLabel("2026-03-10", now, "en")).toEqual({ kind: "today" });
    expect(groupLabel("2026-03-09", now, "en")).toEqual({ kind: "yesterday" });
    expect(groupLabel("2026-03-05", now, "en")).toEqual({ kind: "date", text: "Mar 5" });
    expect(groupLabel("2026-02-31", now, "en")).toEqual({ kind: "date", text: "2026-02-31" });
  });
  it.each([["Plan", false], ["a?b", true], [".x", true], ["a<b", true], ["ok name ", false]])("note name %j invalid: %s", (name, bad) => expect(noteNameInvalid(name)).toBe(bad));
});
