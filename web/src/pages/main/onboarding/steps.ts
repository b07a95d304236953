// The first-run flow's stored step, carried across layout versions.
export const FLOW_VERSION = "3";
export const STEP_COUNT = 7;

export function restoreStep(storedIndex: string | null, storedVersion: string | null): number {
  const text = (storedIndex ?? "").trim();
  let index = /^[0-9]+$/.test(text) ? Number.parseInt(text, 10) : 0;
  if (storedVersion !== FLOW_VERSION) {
    const version = storedVersion !== null && /^[0-9]+$/.test(storedVersion.trim()) ? Number.parseInt(storedVersion, 10) : null;
    if (version === 2) {
      if (index >= 4) index += 1;
    } else if (version === null || version < 2) {
      if (index >= 3) index += 2;
    }
  }
  return index >= STEP_COUNT ? 0 : index;
}

// Rewrites the "Role:" line of a note; the content comes back unchanged when
// it has none.
export function rewriteRoleLine(content: string, role: string): string {
  const lines = content.split("\n");
  const index = lines.findIndex((line) => /^\s*(?:[-*]\s+)?Role:/.test(line));
  if (index < 0) return content;
  const line = lines[index] ?? "";
  const prefix = /^(\s*(?:[-*]\s+)?Role:)/.exec(line)?.[1] ?? "Role:";
  lines[index] = `${prefix} ${role}`;
  return lines.join("\n");
}

export const ROLE_KEYS = ["founder", "sales", "support", "product", "developer", "marketing_creator", "consultant_freelancer", "recruiting", "other"] as const;
export type RoleKey = (typeof ROLE_KEYS)[number];
export const ROLE_DETAIL_LIMIT = 160;

export function roleReady(role: RoleKey | null, detail: string): boolean {
  if (!role) return false;
  return role !== "other" || detail.trim() !== "";
}

type Obj = Record<string, unknown>;
const keysOf = (v: unknown): string[] => {
  const keys = v && typeof v === "object" ? (v as Obj)["keys"] : undefined;
  return Array.isArray(keys) ? keys.filter((k): k is string => typeof k === "string") : [];
};

// The settings after the first run when no shortcut is configured, or null to keep them.
export function hotkeyFallback(settings: Obj): Obj | null {
  const hasShortcut =
    settings["unified_hotkey_mode"] !== undefined && settings["unified_hotkey_mode"] !== null
      ? keysOf(settings["unified_hotkey"]).length > 0
      : keysOf(settings["recording_hotkey"]).length > 0 || keysOf(settings["freemode_hotkey"]).length > 0;
  if (hasShortcut) return null;
  const unified = keysOf(settings["unified_hotkey"]);
  return {
    ...settings,
    unified_hotkey: { keys: unified.length ? unified : ["RAlt"], block_keys: true },
    unified_hotkey_mode: settings["unified_hotkey_mode"] ?? "ShortPressRecord",
    short_press_action: settings["short_press_action"] ?? "VoiceInput",
    long_press_action: settings["long_press_action"] ?? "VoiceAssistant",
  };
}
