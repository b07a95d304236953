// Skills page rules: which skills show, names, the record saved and the
// texts of a failed save.
import type { Settings } from "../../../runtime/ThemeProvider";
import { MODEL_PROVIDERS } from "../models/catalog";
import { customModelProviders, modelUsable, obj } from "../models/rules";

export interface SkillEntry {
  name: string;
  description: string;
  content: string;
  scope: "voice_input" | "voice_assistant";
  enabled: boolean;
  source: "builtin" | "user";
}

export const SCOPE = "voice_assistant";

export function visibleSkills(list: unknown): SkillEntry[] {
  const all = Array.isArray(list) ? (list.filter((s) => s && typeof s === "object" && (s as SkillEntry).scope === SCOPE) as SkillEntry[]) : [];
  return [...all.filter((s) => s.source === "builtin"), ...all.filter((s) => s.source !== "builtin")];
}

const INVALID = /[/\\:*?"<>|]/;

// The text-table key of the name's problem, or null.
export function nameProblem(name: string, builtins: string[], oldName: string | null): string | null {
  const value = name.trim();
  if (INVALID.test(value) || value.startsWith(".")) return "skill.nameInvalidChars";
  if (builtins.includes(value) && value !== oldName) return "skill.builtinConflict";
  return null;
}

// "Untitled skill", else the first free "Untitled skill N" from 2.
export function untitledName(base: string, taken: string[], oldName: string | null): string {
  const used = new Set(taken.filter((n) => n !== oldName));
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base} ${n}`)) return `${base} ${n}`;
}

export interface Draft {
  name: string;
  description: string;
  content: string;
}

export const isBlankDraft = (d: Draft): boolean => !d.name.trim() && !d.description.trim() && !d.content.trim();

export function skillRecord(draft: Draft, name: string, enabled: boolean, defaults: { description: string; content: string }): SkillEntry {
  return {
    name,
    description: draft.description.trim() || defaults.description,
    content: draft.content.trim() || defaults.content,
    scope: SCOPE,
    enabled,
    source: "user",
  };
}

export function saveErrorKey(error: string): string {
  if (error.includes("内置技能") || error.includes("built-in")) return "skill.builtinConflict";
  if (error.includes("already exists")) return "skill.nameTaken";
  return "skill.saveFailed";
}

// Width of the name input in em.
export function nameWidthEm(name: string): number {
  let width = 1.5;
  for (const ch of name) {
    if (/[\u3400-\u9fff\uf900-\ufaff]/.test(ch)) width += 1;
    else if (/[A-Z0-9]/.test(ch)) width += 0.72;
    else width += 0.58;
  }
  return Math.min(28, Math.max(5, width));
}

// Whether an Advanced Model can run skills.
export function advancedModelUsable(settings: Settings | null | undefined): boolean {
  const any = MODEL_PROVIDERS.some((p) => modelUsable(settings, p.id)) || customModelProviders(settings).some((p) => modelUsable(settings, p.id));
  const provider = obj(obj(obj(settings)["ai"])["input_assistant"])["provider"];
  return any && typeof provider === "string" && provider !== "" && provider !== "none" && modelUsable(settings, provider);
}
