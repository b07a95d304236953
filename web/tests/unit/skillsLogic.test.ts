import { describe, expect, it } from "vitest";
import { advancedModelUsable, nameProblem, nameWidthEm, saveErrorKey, skillRecord, untitledName, visibleSkills } from "../../src/pages/main/skills/logic";

describe("skill names", () => {
  it.each([
    ["Notes", null],
    ["  Notes  ", null],
    [".hidden", "skill.nameInvalidChars"],
    ["a/b", "skill.nameInvalidChars"], ["a\\b", "skill.nameInvalidChars"], ["a:b", "skill.nameInvalidChars"], ["a*b", "skill.nameInvalidChars"],
    ["a?b", "skill.nameInvalidChars"], ['a"b', "skill.nameInvalidChars"], ["a<b", "skill.nameInvalidChars"], ["a>b", "skill.nameInvalidChars"], ["a|b", "skill.nameInvalidChars"],
    ["Translate", "skill.builtinConflict"],
  ])("%j → %s", (name, problem) => expect(nameProblem(name, ["Translate"], null)).toBe(problem));

  it("lets an edited built-in-named skill keep its own name", () => {
    expect(nameProblem("Translate", ["Translate"], "Translate")).toBeNull();
  });

  it("numbers untitled skills from 2, skipping the skill's own old name", () => {
    expect(untitledName("Untitled skill", ["A"], null)).toBe("Untitled skill");
    expect(untitledName("Untitled skill", ["Untitled skill", "Untitled skill 2"], null)).toBe("Untitled skill 3");
    expect(untitledName("Untitled skill", ["Untitled skill"], "Untitled skill")).toBe("Untitled skill");
  });

  it("sizes the name field by its characters between 5 and 28 em", () => {
    expect(nameWidthEm("")).toBe(5);
    expect(nameWidthEm("翻译助手写作")).toBeCloseTo(7.5);
    expect(nameWidthEm("ABCDEFGHIJ")).toBeCloseTo(8.7);
    expect(nameWidthEm("abcdefghij")).toBeCloseTo(7.3);
    expect(nameWidthEm("x".repeat(100))).toBe(28);
  });
});

describe("records and errors", () => {
  it("fills blank fields with the defaults and trims the rest", () => {
    expect(skillRecord({ name: "", description: "  ", content: "  do it  \n" }, "Untitled skill", false, { description: "D", content: "C" })).toEqual({
      name: "Untitled skill", description: "D", content: "do it", scope: "voice_assistant", enabled: false, source: "user",
    });
  });
  it.each([
    ["技能与内置技能冲突", "skill.builtinConflict"],
    ["name conflicts with a built-in skill", "skill.builtinConflict"],
    ["skill already exists", "skill.nameTaken"],
    ["disk full", "skill.saveFailed"],
  ])("%s → %s", (error, key) => expect(saveErrorKey(error)).toBe(key));

  it("shows assistant skills, built-in ones first", () => {
    const list = [
      { name: "u1", scope: "voice_assistant", source: "user" },
      { name: "b1", scope: "voice_assistant", source: "builtin" },
      { name: "x", scope: "voice_input", source: "builtin" },
      { name: "u2", scope: "voice_assistant", source: "user" },
    ];
    expect(visibleSkills(list).map((s) => s.name)).toEqual(["b1", "u1", "u2"]);
    expect(visibleSkills(null)).toEqual([]);
  });

  it("needs a usable Advanced Model for skills", () => {
    const base = { ai: { providers: { deepseek: { api_key: "k" } } } };
    expect(advancedModelUsable(base)).toBe(false);
    expect(advancedModelUsable({ ai: { ...base.ai, input_assistant: { provider: "deepseek" } } })).toBe(true);
    expect(advancedModelUsable({ ai: { ...base.ai, input_assistant: { provider: "none" } } })).toBe(false);
    expect(advancedModelUsable({ ai: { ...base.ai, input_assistant: { provider: "openai" } } })).toBe(false);
  });
});
