// The coding-agent providers' model list, the stored "model:effort" form,
// the service-tier rule and the readiness texts.
import type { Settings } from "../../../../runtime/ThemeProvider";
import { obj } from "../rules";

type Obj = Record<string, unknown>;

export const CODEX_PROVIDERS = ["local_codex", "codex_oauth"] as const;
export const isCodexProvider = (id: unknown): boolean => id === "local_codex" || id === "codex_oauth";
export const CODEX_PRESETS = ["gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5"];
export const CODEX_EFFORTS = ["low", "medium", "high", "xhigh"];
export const DEFAULT_EFFORT = "low";
export const DEFAULT_PROXY_URL = "http://127.0.0.1:7897";
export const NO_PROXY = "127.0.0.1,localhost";

export interface CodexModelEntry {
  id: string;
  model: string;
  reasoningEffort: string;
  serviceTier: string | null;
  name: string;
  isCustom: boolean;
  isLegacy: boolean;
}

const text = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

// "gpt-5.5:HIGH" → ["gpt-5.5", "high"]; a colon in first place is no split.
export function splitStoredModel(stored: unknown): { model: string; effort: string } {
  const value = text(stored);
  const at = value.indexOf(":");
  if (at <= 0) return { model: value, effort: "" };
  return { model: value.slice(0, at), effort: value.slice(at + 1).trim().toLowerCase() };
}

// The effort an entry carries: empty → "low"; "off" and "disabled" → "none".
export function readEffort(value: unknown): string {
  const effort = text(value).toLowerCase();
  if (!effort) return DEFAULT_EFFORT;
  if (effort === "off" || effort === "disabled") return "none";
  return effort;
}

// "priority" for gpt- models of version 5.4 and above.
export function serviceTierFor(model: string): string | null {
  const m = /^gpt-(\d+)(?:\.(\d+))?(?:[.-].*)?$/.exec(model.trim());
  if (!m) return null;
  const major = Number(m[1]);
  const minor = m[2] === undefined ? 0 : Number(m[2]);
  return major > 5 || (major === 5 && minor >= 4) ? "priority" : null;
}

export function entryId(model: string, effort: string, tier: string | null): string {
  return JSON.stringify([model, effort, tier]);
}

export function providerSection(settings: Settings | null | undefined, id: string): Obj {
  return obj(obj(obj(obj(settings)["ai"])["providers"])[id]);
}

// Base models of the custom entries: custom_models, then the legacy profiles.
export function customBaseModels(section: Obj): string[] {
  const out: string[] = [];
  const add = (value: unknown) => {
    const model = splitStoredModel(typeof value === "string" ? value : obj(value)["model"]).model;
    if (model && !out.includes(model) && !CODEX_PRESETS.includes(model)) out.push(model);
  };
  if (Array.isArray(section["custom_models"])) section["custom_models"].forEach(add);
  const legacy = section["local_codex_profiles"];
  if (Array.isArray(legacy)) legacy.forEach(add);
  else if (legacy && typeof legacy === "object") Object.values(legacy as Obj).forEach(add);
  return out;
}

// Which other feature's model joins the list as a legacy entry: the Advanced
// Model's in the dialog, the chat's on the chat page.
export type EntryContext = "dialog" | "chat";

export function codexEntries(settings: Settings | null | undefined, providerId: string, effort: string, context: EntryContext, custom?: string[]): CodexModelEntry[] {
  const ai = obj(obj(settings)["ai"]);
  const section = providerSection(settings, providerId);
  const make = (model: string, isCustom: boolean, isLegacy: boolean): CodexModelEntry => {
    const tier = serviceTierFor(model);
    return { id: entryId(model, effort, tier), model, reasoningEffort: effort, serviceTier: tier, name: model, isCustom, isLegacy };
  };
  const list = CODEX_PRESETS.map((m) => make(m, false, false));
  for (const m of custom ?? customBaseModels(section)) if (!list.some((e) => e.model === m)) list.push(make(m, true, false));
  const stored = splitStoredModel(section["model"]).model;
  const other = obj(ai[context === "dialog" ? "input_assistant" : "chat"]);
  const otherModel = other["provider"] === providerId ? splitStoredModel(other["model"]).model : "";
  for (const m of [stored, otherModel]) if (m && !list.some((e) => e.model === m)) list.push(make(m, false, true));
  return list;
}

// The effort stored with the provider's model.
export function storedEffort(settings: Settings | null | undefined, providerId: string): string {
  return readEffort(splitStoredModel(providerSection(settings, providerId)["model"]).effort);
}

export const FAILURE_KINDS = [
  "not_found", "invalid_explicit_path", "stale_launcher", "missing_dependency", "unsupported_version",
  "permission_denied", "launch_failed", "launch_timeout", "handshake_failed",
] as const;

const CHINESE = /[\u3400-\u9fff]/;
export const hasChinese = (value: string): boolean => CHINESE.test(value);

// The key of the readiness message: a known failure kind's text, else the
// message itself unless empty or Chinese (then the generic failure).
export function readinessMessage(result: { failure_kind?: unknown; message?: unknown; available?: unknown }): { key: string } | { text: string } {
  const kind = result.failure_kind;
  if (typeof kind === "string" && (FAILURE_KINDS as readonly string[]).includes(kind)) return { key: `model.codex.failure.${kind}` };
  const message = text(result.message);
  // An available program's message in Chinese (the bridge's own texts) or
  // an empty one says nothing to show; it is no failure.
  if (!message || hasChinese(message)) return result.available === true ? { text: "" } : { key: "model.codex.checkFailed" };
  return { text: message };
}

const BUNDLED = ["/Applications/ChatGPT.app/Contents/Resources/codex", "/Applications/Codex.app/Contents/Resources/codex"];
export function commandLabel(command: unknown): { label: string; bundled: boolean } {
  const value = text(command);
  if (!value) return { label: "—", bundled: false };
  if (BUNDLED.some((b) => value.endsWith(b))) return { label: "", bundled: true };
  return { label: value, bundled: false };
}

export type ProxyMode = "auto" | "manual" | "disabled";

export interface CodexForm {
  model: string;
  effort: string;
  proxyMode: ProxyMode;
  proxyUrl: string;
  custom: string[];
}

// The dialog's form from the stored settings.
export function codexForm(settings: Settings | null | undefined, providerId: string): CodexForm {
  const ai = obj(obj(settings)["ai"]);
  const section = providerSection(settings, providerId);
  const stored = splitStoredModel(section["model"]);
  const assistant = obj(ai["input_assistant"]);
  const chat = obj(ai["chat"]);
  let effort = stored.effort;
  if (!effort && assistant["provider"] === providerId) effort = text(assistant["reasoning_effort"]).toLowerCase();
  if (!effort && chat["provider"] === providerId) effort = text(chat["reasoning_effort"]).toLowerCase();
  const network = obj(ai["codex_network"]);
  const mode = network["proxy_mode"];
  return {
    model: stored.model || CODEX_PRESETS[0]!,
    effort: readEffort(effort),
    proxyMode: mode === "manual" || mode === "disabled" ? mode : "auto",
    proxyUrl: text(network["proxy_url"]) || DEFAULT_PROXY_URL,
    custom: customBaseModels(section),
  };
}

function withAi(settings: Settings, ai: Obj): Settings {
  return { ...settings, ai };
}

// The settings after saving the form.
export function saveCodexForm(settings: Settings, providerId: string, form: CodexForm): Settings {
  const ai = obj(settings["ai"]);
  const providers = obj(ai["providers"]);
  const entry: Obj = { ...obj(providers[providerId]) };
  entry["model"] = `${form.model}:${form.effort || DEFAULT_EFFORT}`;
  if (form.custom.length) entry["custom_models"] = [...form.custom];
  else delete entry["custom_models"];
  const tier = serviceTierFor(form.model);
  if (tier) entry["service_tier"] = tier;
  else delete entry["service_tier"];
  delete entry["local_codex_profiles"];
  delete entry["codex_auth_mode"];
  const next: Obj = { ...ai, providers: { ...providers, [providerId]: entry } };
  for (const feature of ["input_assistant", "chat"]) {
    const section = obj(ai[feature]);
    if (section["provider"] !== providerId) continue;
    const updated: Obj = { ...section, reasoning_effort: form.effort || DEFAULT_EFFORT };
    if (tier) updated["service_tier"] = tier;
    else delete updated["service_tier"];
    next[feature] = updated;
  }
  next["codex_network"] = { proxy_mode: form.proxyMode, proxy_url: form.proxyUrl.trim() || DEFAULT_PROXY_URL, no_proxy: NO_PROXY };
  return withAi(settings, next);
}

// "Set as Advanced Model" for one entry.
export function setCodexAdvanced(settings: Settings, providerId: string, entry: CodexModelEntry): Settings {
  const ai = obj(settings["ai"]);
  const providers = obj(ai["providers"]);
  const section: Obj = { ...obj(providers[providerId]), enabled: true };
  delete section["local_codex_profiles"];
  const assistant: Obj = { provider: providerId, model: entry.model, reasoning_effort: entry.reasoningEffort };
  if (entry.serviceTier) assistant["service_tier"] = entry.serviceTier;
  return withAi(settings, { ...ai, providers: { ...providers, [providerId]: section }, input_assistant: assistant });
}
