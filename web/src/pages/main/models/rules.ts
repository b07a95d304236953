// Which providers count as configured and enabled, which recogniser is in
// effect, and how the maker's fast model is bound to the maker's recogniser.
import type { Settings } from "../../../runtime/ThemeProvider";
import type { Recognisers } from "./recognisers";

type Obj = Record<string, unknown>;

export function obj(value: unknown): Obj {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Obj) : {};
}

function text(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

export function signedIn(settings: Settings | null | undefined): boolean {
  return text(obj(obj(obj(settings)["auth"])["user"])["id"]) !== "";
}

export function asrSection(settings: Settings | null | undefined): Obj {
  return obj(obj(settings)["asr"]);
}

export interface CustomAsrProvider {
  id: string;
  name: string;
  enabled?: boolean;
  endpoint?: string;
  api_key?: string;
  model?: string;
  models?: string[];
}

export function customAsrProviders(settings: Settings | null | undefined): CustomAsrProvider[] {
  const list = asrSection(settings)["custom_providers"];
  return Array.isArray(list) ? (list.filter((p) => p && typeof p === "object" && typeof (p as Obj)["id"] === "string") as CustomAsrProvider[]) : [];
}

export function mimoAccessMethod(section: Obj): "api" | "token_plan" {
  const stored = section["access_method"];
  if (stored === "api" || stored === "token_plan") return stored;
  return text(section["endpoint"]).includes("token-plan") ? "token_plan" : "api";
}

export function volcengineAuthMode(section: Obj): "api_key" | "legacy" {
  const stored = section["auth_mode"];
  if (stored === "api_key" || stored === "legacy") return stored;
  if (text(section["api_key"])) return "api_key";
  if (text(section["app_id"]) || text(section["access_token"])) return "legacy";
  return "api_key";
}

function customAsrConfigured(p: CustomAsrProvider): boolean {
  const models = Array.isArray(p.models) ? p.models : [];
  return p.enabled !== false && text(p.api_key) !== "" && text(p.endpoint) !== "" && (text(p.model) !== "" || models.some((m) => text(m) !== ""));
}

export function speechConfigured(settings: Settings | null | undefined, id: string, recognisers: Recognisers): boolean {
  if (id === "dovize_member") return signedIn(settings);
  if (id === "local" || id === "local_parakeet") return true;
  const asr = asrSection(settings);
  const sectionName = recognisers.section(id);
  if (sectionName) {
    const section = obj(asr[sectionName]);
    if (id === "mimo") {
      const stored = section["access_method"];
      if (stored === "token_plan") return text(section["token_plan_api_key"]) !== "";
      if (stored === "api") return text(section["api_key"]) !== "";
      return text(section["token_plan_api_key"]) !== "" || text(section["api_key"]) !== "";
    }
    if (id === "volcengine") {
      const key = text(section["api_key"]) !== "";
      const legacy = text(section["app_id"]) !== "" && text(section["access_token"]) !== "";
      if (section["auth_mode"] === "api_key") return key;
      if (section["auth_mode"] === "legacy") return legacy;
      return key || legacy;
    }
    return text(section["api_key"]) !== "";
  }
  const custom = customAsrProviders(settings).find((p) => p.id === id);
  return custom ? customAsrConfigured(custom) : false;
}

export function speechEnabled(settings: Settings | null | undefined, id: string, recognisers: Recognisers): boolean {
  const asr = asrSection(settings);
  if (id === "local") return asr["local_enabled"] === true;
  if (id === "local_parakeet") return asr["local_parakeet_enabled"] !== false;
  const sectionName = id === "dovize_member" ? "dovize_member" : recognisers.section(id);
  if (sectionName) {
    const stored = obj(asr[sectionName])["enabled"];
    return typeof stored === "boolean" ? stored : speechConfigured(settings, id, recognisers);
  }
  const custom = customAsrProviders(settings).find((p) => p.id === id);
  if (!custom) return false;
  return typeof custom.enabled === "boolean" ? custom.enabled : speechConfigured(settings, id, recognisers);
}

// The recogniser in effect: an empty provider or "local" counts as none while
// the SenseVoice files are not downloaded.
export function effectiveRecogniser(settings: Settings | null | undefined, senseVoiceReady: boolean): string | null {
  const provider = text(asrSection(settings)["provider"]);
  if (!provider || provider === "local") return senseVoiceReady ? "local" : null;
  return provider;
}

// Whether a recogniser counts as switched on: its own switch, or being the
// one in effect (SenseVoice as the default works before its switch was ever
// set, for instance when its files were put in place while the program ran).
export function speechSwitchedOn(settings: Settings | null | undefined, id: string, senseVoiceReady: boolean, recognisers: Recognisers): boolean {
  return speechEnabled(settings, id, recognisers) || effectiveRecogniser(settings, senseVoiceReady) === id;
}

export const MEMBER_ASR_MODELS = ["dovize-asr", "dovize-asr-lite"];

export function memberRecogniserActive(settings: Settings | null | undefined): boolean {
  const asr = asrSection(settings);
  if (asr["provider"] !== "dovize_member") return false;
  const model = text(obj(asr["dovize_member"])["model"]) || "dovize-asr";
  return MEMBER_ASR_MODELS.includes(model);
}

function correction(settings: Settings | null | undefined): Obj {
  return obj(obj(obj(settings)["ai"])["correction"]);
}

function providerEntry(settings: Settings | null | undefined, id: string): Obj {
  return obj(obj(obj(obj(settings)["ai"])["providers"])[id]);
}

export function fastModelIsMemberFlash(settings: Settings | null | undefined): boolean {
  return correction(settings)["provider"] === "dovize_member" && text(providerEntry(settings, "dovize_member")["model"] ?? "dovize-fast") === "dovize-fast";
}

// The notice under the Fast Model chooser.
export function memberFlashNotice(settings: Settings | null | undefined): boolean {
  return fastModelIsMemberFlash(settings) && !memberRecogniserActive(settings);
}

// Choosing the maker's recogniser also puts the maker's fast model in place.
export function bindMemberCorrection(settings: Settings): Settings {
  if (obj(obj(settings)["asr"])["provider"] !== "dovize_member") return settings;
  if (fastModelIsMemberFlash(settings) && providerEntry(settings, "dovize_member")["model"] === "dovize-fast") return settings;
  const ai = obj(settings["ai"]);
  const providers = obj(ai["providers"]);
  return {
    ...settings,
    ai: {
      ...ai,
      correction: { ...obj(ai["correction"]), provider: "dovize_member" },
      providers: { ...providers, dovize_member: { ...obj(providers["dovize_member"]), model: "dovize-fast" } },
    },
  };
}

// Model providers.
const LEGACY_ROOT_KEY = ["volcengine", "openai", "zhipu", "deepseek", "qwen", "kimi", "minimax", "openai_compatible"];
const EXPLICIT_ENABLE = ["ollama", "lm_studio", "local_codex", "codex_oauth"];

export interface CustomModelProvider {
  id: string;
  name: string;
  enabled?: boolean;
  endpoint?: string;
  api_key?: string;
  model?: string;
  models?: string[];
}

export function customModelProviders(settings: Settings | null | undefined): CustomModelProvider[] {
  const list = obj(obj(obj(settings)["ai"])["providers"])["custom_providers"];
  return Array.isArray(list) ? (list.filter((p) => p && typeof p === "object" && typeof (p as Obj)["id"] === "string") as CustomModelProvider[]) : [];
}

export function modelConfigured(settings: Settings | null | undefined, id: string): boolean {
  const custom = customModelProviders(settings).find((p) => p.id === id);
  if (custom) return text(custom.endpoint) !== "";
  if (id === "local_codex" || id === "codex_oauth" || id === "ollama" || id === "lm_studio") return true;
  if (id === "dovize_member") return signedIn(settings);
  const entry = providerEntry(settings, id);
  if (id === "azure_openai") return text(entry["api_key"]) !== "" && text(entry["endpoint"]) !== "";
  if (id === "custom_api") return text(entry["endpoint"]) !== "";
  if (text(entry["api_key"]) !== "") return true;
  return LEGACY_ROOT_KEY.includes(id) && text(obj(settings)[`corrector_${id}_api_key`]) !== "";
}

export function modelEnabled(settings: Settings | null | undefined, id: string): boolean {
  const custom = customModelProviders(settings).find((p) => p.id === id);
  const stored = custom ? custom.enabled : providerEntry(settings, id)["enabled"];
  if (typeof stored === "boolean") return stored;
  if (EXPLICIT_ENABLE.includes(id)) return false;
  return modelConfigured(settings, id);
}

// Whether a model provider counts on the cards and in the choosers.
export function modelUsable(settings: Settings | null | undefined, id: string): boolean {
  if (EXPLICIT_ENABLE.includes(id)) {
    const custom = customModelProviders(settings).find((p) => p.id === id);
    const stored = custom ? custom.enabled : providerEntry(settings, id)["enabled"];
    return stored === true && modelConfigured(settings, id);
  }
  return modelEnabled(settings, id) && modelConfigured(settings, id);
}
