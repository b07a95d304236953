import { describe, expect, it } from "vitest";
import {
  activityFrom, addUsage, chatModelGroups, streamingBlocks, classifyLink, collapsible, condense, currentOptionId, formatDuration, formatTokens, noteIdOf, resultSummary, safeUrl,
  withChatModel, type ChatMessage,
} from "../../src/pages/main/chat/logic";

const text = (t: string) => ({ type: "text" as const, text: t });
const tool = { type: "tool_use" as const, id: "t1", name: "shell" };
const result = { type: "tool_result" as const, tool_use_id: "t1" };
const msg = (id: string, role: "user" | "assistant", content: ChatMessage["content"], extra: Partial<ChatMessage> = {}): ChatMessage => ({ id, role, content, ...extra });

describe("condensing the stored session", () => {
  it("hides tool-only messages and the compaction marker, and sums a reply's usage onto its last shown message", () => {
    const messages = [
      msg("u1", "user", [text("hi")]),
      msg("a1", "assistant", [text("let me look"), tool], { usage: { input: 100, output: 10, cache_read: 5, elapsed_ms: 900 } }),
      msg("u-tool", "user", [result]),
      msg("a2", "assistant", [tool], { usage: { input: 200, output: 20, cost: 0.5, elapsed_ms: 1500 } }),
      msg("a3", "assistant", [text("done")], { usage: { input: 300, output: 30, elapsed_ms: 1200 } }),
      msg("a4", "assistant", [], { error: "__compaction_summary__" }),
      msg("u2", "user", [text("next")]),
    ];
    const shown = condense(messages);
    expect(shown.map((m) => m.id)).toEqual(["u1", "a1", "a3", "u2"]);
    // The tool-result user message splits the run: a1 ends the first reply.
    expect(shown.find((m) => m.id === "a1")?.summedUsage).toEqual({ input: 100, output: 10, cache_read: 5, elapsed_ms: 900 });
    expect(shown.find((m) => m.id === "a3")?.summedUsage).toEqual({ input: 500, output: 50, cost: 0.5, elapsed_ms: 1500 });
  });

  it("sums three consecutive assistant messages into one badge on the last", () => {
    const shown = condense([
      msg("u1", "user", [text("q")]),
      msg("a1", "assistant", [text("one")], { usage: { input: 1, output: 2 } }),
      msg("a2", "assistant", [tool], { usage: { input: 10, output: 20, credits: 1 } }),
      msg("a3", "assistant", [text("three")], { usage: { input: 100, output: 200 } }),
    ]);
    expect(shown.filter((m) => m.summedUsage).map((m) => [m.id, m.summedUsage])).toEqual([["a3", { input: 111, output: 222, credits: 1 }]]);
  });

  it("shows a user message with only an image or only an error", () => {
    const shown = condense([msg("u1", "user", [{ type: "image", source: { type: "base64", media_type: "image/png", data: "AA==" } }]), msg("u2", "user", [], { error: "boom" }), msg("u3", "user", [result])]);
    expect(shown.map((m) => m.id)).toEqual(["u1", "u2"]);
  });

  it("adds cache and cost only when either side has them", () => {
    expect(addUsage({ input: 1, output: 1 }, { input: 2, output: 3 })).toEqual({ input: 3, output: 4 });
    expect(addUsage({ input: 1, output: 1, cache_write: 4, elapsed_ms: 10 }, { input: 0, output: 0, elapsed_ms: 5 })).toEqual({ input: 1, output: 1, cache_write: 4, elapsed_ms: 10 });
  });
});

describe("streaming blocks", () => {
  it("cuts at blank lines outside fenced code", () => {
    expect(streamingBlocks("# A\n\npara one\nline\n\n\n```js\nx\n\ny\n```\n\nlast")).toEqual(["# A", "para one\nline", "```js\nx\n\ny\n```", "last"]);
    expect(streamingBlocks("open ~~~\n~~~\na\n\nb")).toEqual(["open ~~~\n~~~\na\n\nb"]);
    expect(streamingBlocks("")).toEqual([]);
  });
});

describe("formats", () => {
  it.each([
    [0, "0"], [999, "999"], [1000, "1.0K"], [1550, "1.6K"], [999_949, "999.9K"], [1_000_000, "1.00M"], [2_345_678, "2.35M"],
  ])("tokens %d → %s", (n, out) => expect(formatTokens(n)).toBe(out));
  it.each([
    [0, "0ms"], [999, "999ms"], [1000, "1.0s"], [9949, "9.9s"], [10_000, "10s"], [59_999, "59s"], [60_000, "1m0s"], [125_000, "2m5s"],
  ])("time %d → %s", (ms, out) => expect(formatDuration(ms)).toBe(out));
  it("collapses past six lines or 260 characters", () => {
    expect([collapsible("a\nb\nc\nd\ne\nf"), collapsible("a\nb\nc\nd\ne\nf\ng"), collapsible("x".repeat(260)), collapsible("x".repeat(261))]).toEqual([false, true, false, true]);
  });
});

describe("links in replies", () => {
  it.each([
    ["notes.md", "notes.md"],
    ["memory/knowledge/a.md", "memory/knowledge/a.md"],
    ["knowledge/b.MD", "knowledge/b.MD"],
    ["./memory/x.md#top", "memory/x.md"],
    ["C:\\Users\\me\\data\\memory\\knowledge\\c.md", "memory/knowledge/c.md"],
    ["memory/knowledge/%E4%BD%A0.md?x=1", "memory/knowledge/你.md"],
    ["docs/a.md", null],
    ["/etc/a.md", null],
    ["~/a.md", null],
    ["C:a.md", null],
    ["memory/../secret.md", null],
    ["https://x/a.md", null],
    ["javascript:alert(1)//a.md", null],
    ["data:text/plain,a.md", null],
    ["notes.txt", null],
  ])("%s names %s", (target, id) => expect(noteIdOf(target)).toBe(id));

  it("opens notes by target or text, the web in the browser, and nothing else", () => {
    expect(classifyLink("notes.md", "x")).toEqual({ kind: "note", id: "notes.md" });
    expect(classifyLink("", "memory/knowledge/a.md")).toEqual({ kind: "note", id: "memory/knowledge/a.md" });
    expect(classifyLink("https://x", "site")).toEqual({ kind: "web", url: "https://x" });
    expect(classifyLink("docs/a.md", "docs")).toEqual({ kind: "none" });
    expect(classifyLink("mailto:a@b.c", "mail")).toEqual({ kind: "none" });
  });

  it("keeps only web and note addresses", () => {
    expect(["https://a.b/c", "http://x", "notes.md", "javascript:alert(1)", "data:image/png;base64,AA", "vbscript:x", "file:///etc/passwd", "docs/a.md"].map(safeUrl)).toEqual([
      "https://a.b/c", "http://x", "notes.md", "", "", "", "", "",
    ]);
  });
});

describe("activity items", () => {
  it("builds the item from the event, with a fallback id and no target for respond", () => {
    expect(activityFrom({ id: "c1", tool: "read_file", title: "a.txt" }, 5)).toEqual({ id: "c1", tool: "read_file", title: "a.txt", actionKey: "chat.action.read", targetLabel: "a.txt", status: "running" });
    expect(activityFrom({ tool: "respond", title: "reply" }, 7)).toMatchObject({ id: "respond-7", actionKey: "chat.action.respond", targetLabel: undefined });
    expect(activityFrom({ tool: "mystery" }, 9)).toMatchObject({ id: "mystery-9", title: "mystery", actionKey: "chat.action.other", targetLabel: undefined });
    expect(activityFrom({ tool: "edit_file", title: "b" }, 1).actionKey).toBe("chat.action.edit");
  });
  it("summarises a result with its duration from one second and 80 characters of preview", () => {
    expect(resultSummary("Done", 999, "  ")).toBe("Done");
    expect(resultSummary("Done", 1234, " ok ")).toBe("Done · 1.2s · ok");
    expect(resultSummary("Done", undefined, "y".repeat(100))).toBe(`Done · ${"y".repeat(80)}`);
  });
});

describe("model chooser", () => {
  const settings = {
    auth: { user: { id: "u" } },
    ai: {
      chat: { provider: "local_codex", model: "gpt-5.5" },
      providers: {
        deepseek: { api_key: "k", custom_models: ["deepseek-x"], model: "deepseek-v4-pro" },
        local_codex: { enabled: true, model: "gpt-5.5:HIGH" },
        codex_oauth: { model: "gpt-5.5:low" },
        ollama: { model: "llama" },
        custom_providers: [{ id: "c1", name: "Mine", endpoint: "http://h", models: ["m1", "m2"], model: "m1" }],
      },
    },
  };
  it("lists usable providers in catalogue order with their options", () => {
    const groups = chatModelGroups(settings, "Deep Understanding");
    expect(groups.map((g) => g.providerId)).toEqual(["dovize_member", "deepseek", "local_codex", "c1"]);
    expect(groups[0]!.options.map((o) => o.label)).toEqual(["Deep Understanding"]);
    expect(groups[1]!.options.map((o) => o.modelId)).toEqual(["deepseek-v4-flash", "deepseek-v4-pro", "deepseek-x"]);
    const codex = groups[2]!.options;
    expect(codex.map((o) => o.id)).toEqual(["local_codex:gpt-5.6-sol", "local_codex:gpt-5.6-terra", "local_codex:gpt-5.6-luna", "local_codex:gpt-5.5"]);
    expect(codex.every((o) => o.reasoningEffort === "high")).toBe(true);
    expect(groups[3]!.options.map((o) => o.id)).toEqual(["c1:m1", "c1:m2"]);
  });
  it("finds the current option and writes effort and tier only for coding-agent choices", () => {
    expect(currentOptionId(settings)).toBe("local_codex:gpt-5.5");
    expect(currentOptionId({ ai: { chat: { provider: "deepseek" } } })).toBe("deepseek:deepseek-v4-flash");
    expect(currentOptionId({ ai: { chat: { provider: "none" } } })).toBeNull();
    const codex = chatModelGroups(settings, "D")[2]!.options[3]!;
    expect(withChatModel(settings, codex)["ai"]).toMatchObject({ chat: { provider: "local_codex", model: "gpt-5.5", reasoning_effort: "high", service_tier: "priority" } });
    const plain = chatModelGroups(settings, "D")[1]!.options[0]!;
    const written = (withChatModel({ ai: { chat: { provider: "local_codex", model: "x", reasoning_effort: "low", service_tier: "priority" } } }, plain)["ai"] as { chat: object }).chat;
    expect(written).toEqual({ provider: "deepseek", model: "deepseek-v4-flash" });
  });
});

describe("coding-agent entries and form", async () => {
  const { codexEntries, codexForm, commandLabel, readinessMessage, saveCodexForm, serviceTierFor, setCodexAdvanced, splitStoredModel } = await import("../../src/pages/main/models/codex/entries");
  it.each([
    ["gpt-5.4", "priority"], ["gpt-5.5-codex", "priority"], ["gpt-5.10", "priority"], ["gpt-6", "priority"], ["gpt-5.3", null], ["gpt-5", null], ["gpt-4.9", null], ["o3", null], ["gpt-5.4x", null],
  ])("tier of %s is %s", (model, tier) => expect(serviceTierFor(model)).toBe(tier));
  it("splits the stored model at its first colon and lower-cases the effort", () => {
    expect(splitStoredModel("gpt-5.5:HIGH")).toEqual({ model: "gpt-5.5", effort: "high" });
    expect(splitStoredModel(":x")).toEqual({ model: ":x", effort: "" });
    expect(splitStoredModel("gpt-5.5")).toEqual({ model: "gpt-5.5", effort: "" });
  });
  const settings = {
    ai: {
      input_assistant: { provider: "local_codex", model: "gpt-5.2:low", reasoning_effort: "medium" },
      providers: { local_codex: { model: "my-model:HIGH", custom_models: ["gpt-5.5", "extra:low"], local_codex_profiles: [{ model: "legacy-one:medium" }, "extra"], codex_auth_mode: "system" } },
    },
  };
  it("lists presets, custom models once, then legacy settings, each with one effort and id", () => {
    const list = codexEntries(settings, "local_codex", "high", "dialog");
    expect(list.map((e) => [e.model, e.isCustom, e.isLegacy])).toEqual([
      ["gpt-5.6-sol", false, false], ["gpt-5.6-terra", false, false], ["gpt-5.6-luna", false, false], ["gpt-5.5", false, false],
      ["extra", true, false], ["legacy-one", true, false], ["my-model", false, true], ["gpt-5.2", false, true],
    ]);
    expect(list[3]!.id).toBe('["gpt-5.5","high","priority"]');
    expect(list[4]!.id).toBe('["extra","high",null]');
  });
  it("saves the form without the legacy profiles and carries the effort to the features on this provider", () => {
    const form = codexForm(settings, "local_codex");
    expect(form).toEqual({ model: "my-model", effort: "high", proxyMode: "auto", proxyUrl: "http://127.0.0.1:7897", custom: ["extra", "legacy-one"] });
    const saved = saveCodexForm(settings, "local_codex", { ...form, model: "gpt-5.5", effort: "xhigh", proxyUrl: " " }) as { ai: Record<string, Record<string, unknown>> };
    expect(saved.ai["providers"]!["local_codex"]).toEqual({ model: "gpt-5.5:xhigh", custom_models: ["extra", "legacy-one"], service_tier: "priority" });
    expect(saved.ai["input_assistant"]).toEqual({ provider: "local_codex", model: "gpt-5.2:low", reasoning_effort: "xhigh", service_tier: "priority" });
    expect(saved.ai["codex_network"]).toEqual({ proxy_mode: "auto", proxy_url: "http://127.0.0.1:7897", no_proxy: "127.0.0.1,localhost" });
  });
  it("falls back to the Advanced Model's effort and reads unknown proxy modes as auto", () => {
    const form = codexForm({ ai: { input_assistant: { provider: "codex_oauth", reasoning_effort: "Medium" }, codex_network: { proxy_mode: "weird" }, providers: { codex_oauth: { model: "gpt-5.5" } } } }, "codex_oauth");
    expect([form.effort, form.proxyMode]).toEqual(["medium", "auto"]);
  });
  it("sets the Advanced Model with the entry's effort and tier and enables the provider", () => {
    const entry = codexEntries(settings, "local_codex", "low", "dialog")[3]!;
    const next = setCodexAdvanced(settings, "local_codex", entry) as { ai: Record<string, Record<string, unknown>> };
    expect(next.ai["input_assistant"]).toEqual({ provider: "local_codex", model: "gpt-5.5", reasoning_effort: "low", service_tier: "priority" });
    expect(next.ai["providers"]!["local_codex"]).toMatchObject({ enabled: true, custom_models: ["gpt-5.5", "extra:low"] });
    expect(next.ai["providers"]!["local_codex"]).not.toHaveProperty("local_codex_profiles");
  });
  it("chooses the readiness text", () => {
    expect(readinessMessage({ failure_kind: "not_found", message: "x" })).toEqual({ key: "model.codex.failure.not_found" });
    expect(readinessMessage({ message: "codex 检查失败" })).toEqual({ key: "model.codex.checkFailed" });
    expect(readinessMessage({ message: "" })).toEqual({ key: "model.codex.checkFailed" });
    expect(readinessMessage({ message: "spawn EACCES" })).toEqual({ text: "spawn EACCES" });
    expect(readinessMessage({ available: true, message: "本机 Codex 可用" })).toEqual({ text: "" });
    expect(readinessMessage({ available: true, message: "" })).toEqual({ text: "" });
    expect(commandLabel("/Users/a/Applications/Codex.app/Contents/Resources/codex")).toEqual({ label: "", bundled: true });
    expect(commandLabel("")).toEqual({ label: "—", bundled: false });
  });
});
