import { afterEach, describe, expect, it, vi } from "vitest";
import { lookup, t, TABLES, type TextNode, type TextTable } from "../../src/runtime/i18n";

afterEach(() => vi.restoreAllMocks());

describe("t()", () => {
  it("returns texts, and the key for a missing key or an object leaf, with the warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(t("common.save")).toBe("Save");
    expect(t("no.such.key")).toBe("no.such.key");
    expect(warn).toHaveBeenLastCalledWith("[i18n] Missing translation: no.such.key");
    expect(t("common.save.deeper")).toBe("common.save.deeper");
    expect(t("common")).toBe("common");
    expect(warn).toHaveBeenLastCalledWith("[i18n] Invalid translation value for: common");
    expect(t("")).toBe("");
  });

  it("addresses array leaves by index", () => {
    expect(t("onboarding.privacy.items.0.title")).toBe("Stored on this device");
    expect(t("onboarding.privacy.items.2.title")).toBe("No data used for training");
    expect(t("onboarding.privacy.items.3.title")).toBe("onboarding.privacy.items.3.title");
    expect(t("onboarding.privacy.items.00.title")).toBe("onboarding.privacy.items.00.title");
  });

  it.each([
    [{ device: "USB Mic" }, "Audio device switched to USB Mic"],
    [undefined, "Audio device switched to {device}"],
    [{}, "Audio device switched to {device}"],
    [{ device: null }, "Audio device switched to {device}"],
    [{ device: 0 }, "Audio device switched to 0"],
    [{ other: "x" }, "Audio device switched to {device}"],
  ])("placeholders with %j", (params, expected) => {
    expect(t("errors.deviceSwitched", params)).toBe(expected);
  });

  it("replaces every occurrence and leaves names outside the pattern alone", () => {
    const table: TextTable = { a: "{n} and {n}, {bad-name} {x_1}" };
    expect(lookup(table, "a", { n: 2, x_1: "y", "bad-name": "z" })).toBe("2 and 2, {bad-name} y");
  });

  it("does not walk into inherited members", () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(t("common.constructor")).toBe("common.constructor");
    expect(t("__proto__")).toBe("__proto__");
  });
});

describe("text tables", () => {
  const en = TABLES.en;
  const zh = TABLES["zh-CN"];
  it("have the same 30 top sections in the same order", () => {
    expect(Object.keys(en)).toEqual(Object.keys(zh));
    expect(Object.keys(en)).toHaveLength(30);
  });

  it("carry the shared words of both languages", () => {
    expect(Object.keys(en["common"] as TextTable)).toHaveLength(31);
    expect(lookup(en, "common.configSaved")).toBe("Configuration saved!");
    expect(lookup(zh, "common.configSaved")).toBe("配置保存成功！");
    expect(lookup(en, "app.name")).toBe("Dovize");
    expect(lookup(zh, "app.name")).toBe("Vovadede");
    expect(lookup(en, "nav.ai")).toBe("Skills");
  });

  it("hold only texts and arrays of objects as leaves", () => {
    const walk = (node: TextNode, path: string): string[] => {
      if (typeof node === "string") return [];
      if (Array.isArray(node)) return node.flatMap((child, i) => (typeof child === "object" && !Array.isArray(child) ? walk(child, `${path}.${i}`) : [`${path}.${i}`]));
      return Object.entries(node).flatMap(([k, v]) => walk(v, path ? `${path}.${k}` : k));
    };
    expect(walk(en, "")).toEqual([]);
    expect(walk(zh, "")).toEqual([]);
  });
});
