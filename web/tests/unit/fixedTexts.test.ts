import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { fixedTextIn, shownText } from "../../src/runtime/fixedTexts";
import { TABLES } from "../../src/runtime/i18n";

const zh = TABLES["zh-CN"];
const en = TABLES.en;
const section = (table: typeof zh) => (table["errors"] as Record<string, unknown>)["fixed"] as Record<string, string>;
const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

function sources(dir: string, pattern: RegExp): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sources(path, pattern));
    else if (pattern.test(name)) out.push(readFileSync(path, "utf8"));
  }
  return out;
}

describe("the fixed texts table", () => {
  it("gives every Chinese text an English twin with the same values", () => {
    const keys = Object.keys(section(zh));
    expect(keys.length).toBeGreaterThan(20);
    expect(Object.keys(section(en)).sort()).toEqual(keys.sort());
    for (const key of keys) {
      expect(placeholders(section(en)[key]!), key).toEqual(placeholders(section(zh)[key]!));
      expect(section(en)[key], key).not.toMatch(/[\u3400-\u9fff]/);
    }
  });

  it("holds only texts the back end or the sign-in flows really send, word for word", () => {
    const root = resolve(import.meta.dirname, "..", "..", "..");
    const code = [...sources(join(root, "src"), /\.(cpp|hpp)$/), ...sources(join(root, "web", "src", "account"), /\.ts$/)].join("\n");
    for (const [key, text] of Object.entries(section(zh))) {
      for (const piece of text.split(/\{[A-Za-z0-9_]+\}/).filter((p) => p !== "")) expect(code.includes(piece), `${key}: ${piece}`).toBe(true);
    }
  });
});

describe("shownText", () => {
  it.each([
    ["AI 调用失败，请稍后再试", "The AI call failed. Please try again later."],
    ["请求超时，请检查网络或稍后再试", "The request timed out. Check your network or try again later."],
    ["达到最大轮次（30），请重新开始对话", "Reached the limit of 30 rounds. Please start a new conversation."],
    ["「写作」是内置技能，不能删除", "“写作” is a built-in skill and cannot be deleted"],
    ["不支持的代理协议: ftp", "Unsupported proxy protocol: ftp"],
    ["超时（120s）", "Timed out (120s)"],
    ["已取消", "Cancelled"],
    ["代理配置无效（no-proxy client）: bad port", "The proxy settings are not valid (no-proxy client): bad port"],
    ["Codex app-server stdin 不可用", "The Codex app-server's stdin is not available"],
    ["已完成：edit_file: notes.md", "Done: edit_file: notes.md"],
    // Not a fixed text: shown as it came.
    ["服务器开小差了", "服务器开小差了"],
    ["AI 调用失败，请稍后再试。", "AI 调用失败，请稍后再试。"],
    ["Invalid API key", "Invalid API key"],
    ["", ""],
  ])("%s reads %s in the English interface", (text, shown) => expect(shownText(text)).toBe(shown));

  it("gives the Chinese interface every fixed text back unchanged", () => {
    for (const text of Object.values(section(zh))) {
      const sample = text.replace(/\{([A-Za-z0-9_]+)\}/g, (_w, name: string) => `v_${name}`);
      expect(fixedTextIn(zh, sample)).toBe(sample);
      expect(fixedTextIn(en, sample)).not.toMatch(/[\u3400-\u9fff]/);
    }
  });
});
