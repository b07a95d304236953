// The chat page's pure rules: which stored messages show, the summed usage of
// a reply, token and time formats, links that name knowledge notes, activity
// items and the model chooser's options.
import type { Settings } from "../../../runtime/ThemeProvider";
import { MODEL_PROVIDERS, modelProvider } from "../models/catalog";
import { customModelProviders, modelUsable, obj } from "../models/rules";
import { codexEntries, isCodexProvider, splitStoredModel, storedEffort } from "../models/codex/entries";

type Obj = Record<string, unknown>;

export interface TokenUsage {
  input?: number;
  output?: number;
  cache_read?: number;
  cache_write?: number;
  cost?: number;
  credits?: number;
  elapsed_ms?: number;
}

export type ContentBlock =
  | { type: "text"; text: string }
  | { type: "image"; source?: { type?: string; media_type?: string; data?: string } }
  | { type: "tool_use" | "tool_result"; [key: string]: unknown };

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: ContentBlock[];
  timestamp?: number | string;
  provider?: string;
  model?: string;
  usage?: TokenUsage | null;
  error?: string | null;
}

export interface ShownMessage extends ChatMessage {
  // The summed usage of the reply this message ends.
  summedUsage?: TokenUsage;
}

export const COMPACTION_MARKER = "__compaction_summary__";

const blocks = (m: ChatMessage): ContentBlock[] => (Array.isArray(m.content) ? m.content : []);

export function isShown(m: ChatMessage): boolean {
  if (m.role === "user") return blocks(m).some((b) => b.type === "text" || b.type === "image") || Boolean(m.error);
  if (m.role === "assistant") {
    return blocks(m).some((b) => b.type !== "tool_use" && b.type !== "tool_result") || (Boolean(m.error) && m.error !== COMPACTION_MARKER);
  }
  return false;
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function addUsage(a: TokenUsage | undefined, b: TokenUsage): TokenUsage {
  if (!a) return { ...b, input: num(b.input) ?? 0, output: num(b.output) ?? 0 };
  const out: TokenUsage = { input: (num(a.input) ?? 0) + (num(b.input) ?? 0), output: (num(a.output) ?? 0) + (num(b.output) ?? 0) };
  for (const k of ["cache_read", "cache_write", "cost", "credits"] as const) {
    if (num(a[k]) !== undefined || num(b[k]) !== undefined) out[k] = (num(a[k]) ?? 0) + (num(b[k]) ?? 0);
  }
  if (num(a.elapsed_ms) !== undefined || num(b.elapsed_ms) !== undefined) out.elapsed_ms = Math.max(num(a.elapsed_ms) ?? 0, num(b.elapsed_ms) ?? 0);
  return out;
}

// The messages to show, with each reply's usage (summed over its consecutive
// assistant messages, shown or not) on its last shown assistant message.
export function condense(messages: ChatMessage[]): ShownMessage[] {
  const out: ShownMessage[] = [];
  let usage: TokenUsage | undefined;
  let lastShown: ShownMessage | null = null;
  const close = () => {
    if (usage && lastShown) lastShown.summedUsage = usage;
    usage = undefined;
    lastShown = null;
  };
  for (const m of messages) {
    if (m.role === "user") close();
    if (m.role === "assistant" && m.usage && typeof m.usage === "object") usage = addUsage(usage, m.usage);
    if (!isShown(m)) continue;
    const shown: ShownMessage = { ...m };
    out.push(shown);
    if (m.role === "assistant") lastShown = shown;
  }
  close();
  return out;
}

export function formatTokens(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${(n / 1000).toFixed(1)}K`;
  return `${(n / 1_000_000).toFixed(2)}M`;
}

export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 10_000) return `${(ms / 1000).toFixed(1)}s`;
  if (ms < 60_000) return `${Math.floor(ms / 1000)}s`;
  const seconds = Math.floor(ms / 1000);
  return `${Math.floor(seconds / 60)}m${seconds % 60}s`;
}

const NEVER_NOTES = /^(https?|mailto|tel|data|javascript):/i;

// The knowledge note a link target names, or null.
export function noteIdOf(target: string | null | undefined): string | null {
  if (!target) return null;
  let value = target.trim();
  if (NEVER_NOTES.test(value)) return null;
  try {
    value = decodeURIComponent(value);
  } catch {
    // keep the raw text
  }
  value = value.replace(/[#?].*$/s, "").replace(/\\/g, "/").replace(/^\.\//, "");
  if (NEVER_NOTES.test(value)) return null;
  if (!/\.md$/i.test(value) || value.includes("..")) return null;
  const inside = value.indexOf("/memory/knowledge/");
  if (inside >= 0) return `memory/knowledge/${value.slice(inside + "/memory/knowledge/".length)}`;
  if (value.startsWith("memory/") || value.startsWith("knowledge/")) return value;
  if (!value.includes("/") && !value.startsWith("~") && !/^[A-Za-z]:/.test(value)) return value;
  return null;
}

export const isWebLink = (target: string | null | undefined): boolean => !!target && /^https?:\/\//i.test(target.trim());

export type LinkAction = { kind: "note"; id: string } | { kind: "web"; url: string } | { kind: "none" };

export function classifyLink(target: string | null | undefined, text: string): LinkAction {
  const id = noteIdOf(target) ?? noteIdOf(text);
  if (id) return { kind: "note", id };
  if (isWebLink(target)) return { kind: "web", url: (target as string).trim() };
  return { kind: "none" };
}

// Keeps web and note targets; every other address becomes inert.
export function safeUrl(url: string): string {
  if (isWebLink(url) || noteIdOf(url)) return url;
  return "";
}

export interface ActivityItem {
  id: string;
  tool: string;
  title: string;
  actionKey: string;
  targetLabel?: string;
  status: "running" | "success" | "error";
  summary?: string;
}

const ACTION_KEYS: Record<string, string> = {
  shell: "chat.action.shell",
  read_file: "chat.action.read",
  write_file: "chat.action.edit",
  edit_file: "chat.action.edit",
  delete_file: "chat.action.delete",
  list_files: "chat.action.list",
  http_request: "chat.action.request",
  keyboard: "chat.action.keyboard",
  respond: "chat.action.respond",
};
export const actionKeyOf = (tool: string): string => ACTION_KEYS[tool] ?? "chat.action.other";

export function activityFrom(event: { id?: unknown; tool?: unknown; title?: unknown }, now: number): ActivityItem {
  const tool = typeof event.tool === "string" ? event.tool : "";
  const title = typeof event.title === "string" && event.title ? event.title : tool;
  const hasTitle = typeof event.title === "string" && event.title !== "";
  return {
    id: typeof event.id === "string" && event.id ? event.id : `${tool}-${now}`,
    tool,
    title,
    actionKey: actionKeyOf(tool),
    targetLabel: tool === "respond" || !hasTitle ? undefined : title,
    status: "running",
  };
}

// "Done", the duration from one second on, and the start of the preview.
export function resultSummary(done: string, durationMs: unknown, preview: unknown): string {
  const parts = [done];
  if (typeof durationMs === "number" && durationMs >= 1000) parts.push(`${(durationMs / 1000).toFixed(1)}s`);
  const text = typeof preview === "string" ? preview.trim() : "";
  if (text) parts.push([...text].slice(0, 80).join(""));
  return parts.join(" · ");
}

export interface ModelOption {
  id: string;
  providerId: string;
  modelId: string;
  reasoningEffort: string | null;
  serviceTier: string | null;
  label: string;
}
export interface ModelGroup {
  providerId: string;
  label: string;
  options: ModelOption[];
}

const str = (v: unknown): string => (typeof v === "string" ? v.trim() : "");
const option = (providerId: string, modelId: string, label: string, effort: string | null = null, tier: string | null = null): ModelOption => ({
  id: `${providerId}:${modelId}`, providerId, modelId, reasoningEffort: effort, serviceTier: tier, label,
});

// The chooser's groups in catalogue order; `deepLabel` names the maker's
// advanced model.
export function chatModelGroups(settings: Settings | null | undefined, deepLabel: string): ModelGroup[] {
  const ai = obj(obj(settings)["ai"]);
  const chat = obj(ai["chat"]);
  const providers = obj(ai["providers"]);
  const groups: ModelGroup[] = [];
  for (const info of MODEL_PROVIDERS) {
    if (info.id === "custom_api" || !modelUsable(settings, info.id)) continue;
    let options: ModelOption[];
    if (info.isMember) {
      options = info.presetModels.filter((p) => p.memberRole === "assistant").map((p) => option(info.id, p.id, p.id === "dovize-advanced" ? deepLabel : p.name));
    } else if (isCodexProvider(info.id)) {
      const effort = storedEffort(settings, info.id);
      options = codexEntries(settings, info.id, effort, "chat").map((e) => option(info.id, e.model, e.name, e.reasoningEffort, e.serviceTier));
    } else {
      const section = obj(providers[info.id]);
      const ids: string[] = [];
      const add = (v: unknown) => {
        const id = str(v);
        if (id && !ids.includes(id)) ids.push(id);
      };
      info.presetModels.forEach((p) => add(p.id));
      if (Array.isArray(section["custom_models"])) section["custom_models"].forEach(add);
      add(section["model"]);
      if (chat["provider"] === info.id) add(chat["model"]);
      options = ids.map((id) => option(info.id, id, id));
    }
    if (options.length) groups.push({ providerId: info.id, label: info.name, options });
  }
  for (const custom of customModelProviders(settings)) {
    if (!modelUsable(settings, custom.id)) continue;
    const ids: string[] = [];
    for (const v of [...(Array.isArray(custom.models) ? custom.models : []), custom.model]) {
      const id = str(v);
      if (id && !ids.includes(id)) ids.push(id);
    }
    if (ids.length) groups.push({ providerId: custom.id, label: custom.name || custom.id, options: ids.map((id) => option(custom.id, id, id)) });
  }
  return groups;
}

// The option id of the stored choice, or null without a provider.
export function currentOptionId(settings: Settings | null | undefined): string | null {
  const ai = obj(obj(settings)["ai"]);
  const chat = obj(ai["chat"]);
  const provider = str(chat["provider"]);
  if (!provider || provider === "none") return null;
  let model = str(chat["model"]);
  if (!model) model = splitStoredModel(obj(obj(ai["providers"])[provider])["model"]).model;
  if (!model) model = modelProvider(provider)?.presetModels[0]?.id ?? "";
  if (!model) {
    const custom = customModelProviders(settings).find((p) => p.id === provider);
    model = str(custom?.model);
  }
  if (isCodexProvider(provider)) model = splitStoredModel(model).model;
  return model ? `${provider}:${model}` : null;
}

// The settings after choosing an option.
export function withChatModel(settings: Settings, choice: ModelOption): Settings {
  const ai = obj(settings["ai"]);
  const chat: Obj = { ...obj(ai["chat"]), provider: choice.providerId, model: choice.modelId };
  if (isCodexProvider(choice.providerId)) {
    chat["reasoning_effort"] = choice.reasoningEffort ?? "low";
    if (choice.serviceTier) chat["service_tier"] = choice.serviceTier;
    else delete chat["service_tier"];
  } else {
    delete chat["reasoning_effort"];
    delete chat["service_tier"];
  }
  return { ...settings, ai: { ...ai, chat } };
}

export function chatModelSet(settings: Settings | null | undefined): boolean {
  const chat = obj(obj(obj(settings)["ai"])["chat"]);
  const p = str(chat["provider"]);
  return p !== "" && p !== "none";
}

// The preset's display name of a reply's model, else the model id.
export function modelDisplayName(provider: string | undefined, model: string | undefined): string | null {
  if (!model) return null;
  const preset = modelProvider(provider)?.presetModels.find((p) => p.id === model);
  return preset?.name ?? model;
}

// Text of a user bubble and whether it collapses.
export function userText(m: ChatMessage): string {
  return blocks(m).flatMap((b) => (b.type === "text" && typeof (b as { text?: unknown }).text === "string" ? [(b as { text: string }).text] : [])).join("\n\n");
}
export const collapsible = (text: string): boolean => text.split("\n").length > 6 || [...text].length > 260;

// A streaming reply cut at blank lines outside fenced code, so that finished
// blocks need not be parsed again while the reply grows.
export function streamingBlocks(text: string): string[] {
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of text.split("\n")) {
    const mark = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
    if (mark) {
      if (fence === null) fence = mark[1]![0]!;
      else if (mark[1]![0] === fence) fence = null;
    }
    if (line.trim() === "" && fence === null && current.length) {
      blocks.push(current.join("\n"));
      current = [];
      continue;
    }
    if (line.trim() !== "" || current.length) current.push(line);
  }
  if (current.length) blocks.push(current.join("\n"));
  return blocks;
}
