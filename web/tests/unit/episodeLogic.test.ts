import { describe, expect, it } from "vitest";
import { candidateGroups, correctionPairs, coverEvent, creditsText, modelNameKey, slideImages, toEpisode, updatedEpisodeId } from "../../src/pages/main/episode/logic";

describe("episodes", () => {
  it.each([
    [["click", "enter_send", "click", "click"], 1],
    [["voice_input_paste", "click", "voice_assistant_paste", "click"], 2],
    [["enter_send", "voice_input_paste"], 0],
    [["click", "click"], 1],
  ])("cover of %j is event %d", (triggers, index) => {
    const events = (triggers as string[]).map((trigger, i) => ({ id: `e${i}`, trigger }));
    expect(coverEvent(events)?.id).toBe(`e${index}`);
  });
  it("maps the record and treats one without events as not found", () => {
    const e = toEpisode({ id: "ep1", activity_key: "wechat:a", app: "WeChat", start_ms: 1, end_ms: 2, events: [{ id: "x", trigger: "enter_send" }], status: "closed", run_id: "r1" });
    expect(e).toMatchObject({ id: "ep1", activityKey: "wechat:a", app: "WeChat", startMs: 1, endMs: 2, status: "closed", runId: "r1", coverEvent: { id: "x" } });
    expect(toEpisode({ id: "ep2", events: [] })).toBeNull();
    expect(slideImages([{ screenshot_path: "a.jpg" }, { thumb_path: "t" }, { screenshot_path: "b.jpg" }])).toEqual([{ path: "a.jpg", index: 1 }, { path: "b.jpg", index: 2 }]);
  });
  it("reads the episode id of snapshot and other updates", () => {
    expect(updatedEpisodeId({ kind: "snapshot", episode: { id: "a" } })).toBe("a");
    expect(updatedEpisodeId({ kind: "events", episode_id: "b" })).toBe("b");
    expect(updatedEpisodeId(null)).toBeNull();
  });
});

describe("what learning wrote", () => {
  it("groups applied dictionary candidates before knowledge ones and leaves the rest out", () => {
    const groups = candidateGroups([
      { type: "knowledge_note", status: "applied", title: " ", target_document: "memory://knowledge/Team Notes.MD", section_title: "People" },
      { type: "dictionary", status: "applied", normalized_value: "dough vise→Dovize、 a -> b 、x=>" },
      { type: "dictionary", status: "duplicate", normalized_value: "p→q" },
      { type: "dictionary", status: "applied", normalized_value: "", claim: "", subject: "Names" },
      { type: "style", status: "applied", title: "not shown" },
      { type: "project_knowledge", status: "applied", claim: "replace", title: "Roadmap", evidence_ids: [1, 2], confidence: 0.876 },
      { type: "knowledge_candidate", status: "applied" },
    ]);
    expect(groups.map((g) => g.kind)).toEqual(["dictionary", "knowledge"]);
    expect(groups[0]!.cards).toEqual([
      { title: "dough vise→Dovize、 a -> b 、x=>", text: { key: "memory.episode.addedRules", params: { count: 2 } }, evidence: 0, confidence: null },
      { title: "Names", text: { key: "memory.episode.updatedDictionary" }, evidence: 0, confidence: null },
    ]);
    expect(groups[1]!.cards).toEqual([
      { title: "Team Notes", text: { key: "memory.episode.updatedSection", params: { section: "People" } }, evidence: 0, confidence: null },
      { title: "Roadmap", text: { key: "memory.episode.organized" }, evidence: 2, confidence: 88 },
      { title: null, text: { key: "memory.episode.added" }, evidence: 0, confidence: null },
    ]);
    expect(candidateGroups([{ type: "dictionary", status: "applied", normalized_value: "a→b" }])[0]!.cards[0]!.text).toEqual({ key: "memory.episode.willCorrect", params: { from: "a", to: "b" } });
  });
  it("splits correction pairs and names member models", () => {
    expect(correctionPairs("a→b、 c -> d、=>e、f")).toEqual([{ from: "a", to: "b" }, { from: "c", to: "d" }]);
    expect([modelNameKey("darovorurevu-pro"), modelNameKey("darovorurevu-member-assistant"), modelNameKey("dovize-advanced"), modelNameKey("gpt-5")]).toEqual(["model.advancedModel", "model.advancedModel", "memory.episode.dovizeAdvanced", null]);
    expect(creditsText(1.23456, "en")).toBe("1.23");
    expect(creditsText(1200, "en")).toBe("1,200");
  });
});
