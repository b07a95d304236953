// Writing a choice of the Models page into the settings tree.
import type { Settings } from "../../../runtime/ThemeProvider";
import { PARAKEET_V3 } from "./download";
import type { Recognisers } from "./recognisers";
import { bindMemberCorrection, customAsrProviders, customModelProviders, obj } from "./rules";

type Obj = Record<string, unknown>;
export const isOnDevice = (provider: unknown) => provider === "local" || provider === "local_parakeet";

export function withAsr(settings: Settings, asr: Obj): Settings {
  return { ...settings, asr };
}

// The asr section with a recogniser chosen from the chooser.
export function selectRecogniser(settings: Settings, recognisers: Recognisers, provider: string, model?: string): Settings {
  const asr: Obj = { ...obj(settings["asr"]), provider };
  if (provider === "local") asr["local_enabled"] = true;
  else if (provider === "local_parakeet") {
    asr["local_parakeet_enabled"] = true;
    asr["parakeet_model"] = model ?? PARAKEET_V3;
  } else if (provider === "dovize_member") asr["dovize_member"] = { ...obj(asr["dovize_member"]), model: model ?? "dovize-asr" };
  else if (recognisers.section(provider)) {
    const info = recognisers.find(provider);
    const name = recognisers.section(provider) as string;
    const section: Obj = { ...obj(asr[name]) };
    if (model) section["model"] = model;
    if (info?.fixed_endpoint) section["endpoint"] = info.fixed_endpoint;
    asr[name] = section;
  } else {
    asr["custom_providers"] = customAsrProviders(settings).map((p) => {
      if (p.id !== provider || !model) return p;
      const models = Array.isArray(p.models) ? p.models : [];
      return { ...p, model, models: models.includes(model) ? models : [...models, model] };
    });
  }
  const next = withAsr(settings, asr);
  return provider === "dovize_member" ? bindMemberCorrection(next) : next;
}

export interface AfterSave {
  unload: boolean;
  warmup: boolean;
}

// What follows the save: unloading the on-device model or warming the new one.
export function afterRecogniserChange(before: Settings, after: Settings): AfterSave {
  const was = obj(before["asr"]);
  const now = obj(after["asr"]);
  const unload = isOnDevice(was["provider"]) && !isOnDevice(now["provider"]);
  const changed = was["provider"] !== now["provider"] || (now["provider"] === "local_parakeet" && (was["parakeet_model"] ?? PARAKEET_V3) !== (now["parakeet_model"] ?? PARAKEET_V3));
  return { unload, warmup: isOnDevice(now["provider"]) && changed };
}

// A speech provider's section from its form: trimmed values, empty ones removed.
export function speechSectionFromForm(recognisers: Recognisers, provider: string, current: Obj, form: Obj): Obj {
  const out: Obj = { ...current };
  for (const [key, value] of Object.entries(form)) {
    const v = typeof value === "string" ? value.trim() : value;
    if (v === "" || v === undefined || v === null) delete out[key];
    else out[key] = v;
  }
  const fixed = recognisers.find(provider)?.fixed_endpoint;
  if (fixed) out["endpoint"] = fixed;
  return out;
}

export function removeCustomAsr(settings: Settings, id: string): Settings {
  const asr: Obj = { ...obj(settings["asr"]) };
  asr["custom_providers"] = customAsrProviders(settings).filter((p) => p.id !== id);
  if (asr["provider"] === id) asr["provider"] = "local";
  return withAsr(settings, asr);
}

export function removeCustomLlm(settings: Settings, id: string): Settings {
  const ai: Obj = { ...obj(settings["ai"]) };
  const providers: Obj = { ...obj(ai["providers"]) };
  providers["custom_providers"] = customModelProviders(settings).filter((p) => p.id !== id);
  ai["providers"] = providers;
  const correction = obj(ai["correction"]);
  if (correction["provider"] === id) ai["correction"] = { ...correction, provider: "none" };
  const assistant = obj(ai["input_assistant"]);
  if (assistant["provider"] === id) {
    const { model: _m, ...rest } = assistant;
    ai["input_assistant"] = { ...rest, provider: "none" };
  }
  return { ...settings, ai };
}

export function providerEntry(settings: Settings, id: string): Obj {
  return obj(obj(obj(settings["ai"])["providers"])[id]);
}

export function withProviderEntry(settings: Settings, id: string, entry: Obj): Settings {
  const ai = obj(settings["ai"]);
  const providers = obj(ai["providers"]);
  return { ...settings, ai: { ...ai, providers: { ...providers, [id]: entry } } };
}

export function withCustomLlm(settings: Settings, id: string, patch: Obj): Settings {
  const ai = obj(settings["ai"]);
  const providers = obj(ai["providers"]);
  const list = customModelProviders(settings).map((p) => (p.id === id ? { ...p, ...patch } : p));
  return { ...settings, ai: { ...ai, providers: { ...providers, custom_providers: list } } };
}

export function setFastModel(settings: Settings, provider: string, model: string | null): Settings {
  const ai = obj(settings["ai"]);
  if (provider === "none") return { ...settings, ai: { ...ai, correction: { ...obj(ai["correction"]), provider: "none" } } };
  const next = { ...settings, ai: { ...ai, correction: { ...obj(ai["correction"]), provider } } };
  if (customModelProviders(settings).some((p) => p.id === provider)) return withCustomLlm(next, provider, { model });
  return withProviderEntry(next, provider, { ...providerEntry(settings, provider), model });
}

export function setAdvancedModel(settings: Settings, provider: string, model: string | null): Settings {
  const ai = obj(settings["ai"]);
  const { reasoning_effort: _r, service_tier: _s, ...rest } = obj(ai["input_assistant"]);
  if (provider === "none") {
    const { model: _m, ...without } = rest;
    return { ...settings, ai: { ...ai, input_assistant: { ...without, provider: "none" } } };
  }
  return { ...settings, ai: { ...ai, input_assistant: { ...rest, provider, model } } };
}

