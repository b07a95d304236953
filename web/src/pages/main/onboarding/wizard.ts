// The hotkey upgrade wizard's choice of keys and mode.
type Obj = Record<string, unknown>;
export type Habit = "toggle" | "hold";
export type WizardAction = "voice_input" | "assistant" | "none";

const keysOf = (v: unknown): string[] => {
  const keys = v && typeof v === "object" ? (v as Obj)["keys"] : undefined;
  return Array.isArray(keys) ? keys.filter((k): k is string => typeof k === "string") : [];
};
export const DEFAULT_KEYS = ["RAlt"];

export interface WizardKeys {
  candidate: string[];
  oldHold: string[];
  oldTap: string[];
}

export function wizardKeys(settings: Obj): WizardKeys {
  const unified = keysOf(settings["unified_hotkey"]);
  return { candidate: unified.length ? unified : DEFAULT_KEYS, oldHold: keysOf(settings["recording_hotkey"]), oldTap: keysOf(settings["freemode_hotkey"]) };
}

export function keysToSave(k: WizardKeys, habit: Habit | null, captured: string[] | null): string[] {
  if (captured && captured.length) return captured;
  const order = habit === "hold" ? [k.oldHold, k.oldTap] : [k.oldTap, k.oldHold];
  return order.find((keys) => keys.length) ?? DEFAULT_KEYS;
}

const ACTION: Record<WizardAction, string> = { voice_input: "VoiceInput", assistant: "VoiceAssistant", none: "None" };

export function wizardSettings(settings: Obj, keys: string[], tap: WizardAction, hold: WizardAction): Obj {
  const mode = tap === "voice_input" ? "ShortPressRecord" : hold === "voice_input" ? "LongPressRecord" : "ShortPressRecord";
  return { ...settings, unified_hotkey: { keys, block_keys: true }, unified_hotkey_mode: mode, short_press_action: ACTION[tap], long_press_action: ACTION[hold] };
}

// Whether the settings read back hold what was saved.
export function readBackMatches(saved: Obj, read: Obj): boolean {
  const a = (saved["unified_hotkey"] ?? {}) as Obj;
  const b = (read["unified_hotkey"] ?? {}) as Obj;
  return (
    saved["unified_hotkey_mode"] === read["unified_hotkey_mode"] &&
    saved["short_press_action"] === read["short_press_action"] &&
    saved["long_press_action"] === read["long_press_action"] &&
    a["block_keys"] === b["block_keys"] &&
    JSON.stringify(keysOf(a)) === JSON.stringify(keysOf(b))
  );
}
