// The activity-capture settings the home card edits, and the app picker's filter.
type Obj = Record<string, unknown>;

export interface CustomApp {
  id: string;
  label: string;
  app_name?: string;
  bundle_id?: string;
  executable_path?: string;
  executable_basename?: string;
  app_user_model_id?: string;
  package_family_name?: string;
  package_full_name?: string;
  install_location?: string;
}

export interface InstalledApp extends CustomApp {
  icon_sources?: string[];
  shortcut_path?: string;
  icon_source?: string;
}

export const BUILT_IN_APPS = [
  { key: "wechat", label: "Messages" },
  { key: "wecom", label: "WeCom" },
  { key: "feishu", label: "Feishu" },
  { key: "dingtalk", label: "DingTalk" },
];

export const PICKER_LIMIT = 80;

export function cleanCustomApps(value: unknown): CustomApp[] {
  const out: CustomApp[] = [];
  for (const entry of Array.isArray(value) ? value : []) {
    const app = entry as Obj;
    const id = typeof app?.["id"] === "string" ? app["id"].trim() : "";
    const label = typeof app?.["label"] === "string" ? app["label"].trim() : "";
    if (!id || !label || out.some((a) => a.id === id)) continue;
    out.push({ ...(app as unknown as CustomApp), id, label });
  }
  return out;
}

export interface LearningSection {
  veziz_avovaz_enabled: boolean;
  veziz_avovaz_confirmed: boolean;
  enabled_apps: string[];
  custom_apps: CustomApp[];
  recall_homepage_visible: boolean;
}

export function learningSection(settings: Obj): LearningSection {
  const ai = (settings["ai"] ?? {}) as Obj;
  const m = (ai["memory_learning"] ?? {}) as Obj;
  return {
    veziz_avovaz_enabled: m["veziz_avovaz_enabled"] === true,
    veziz_avovaz_confirmed: m["veziz_avovaz_confirmed"] === true,
    enabled_apps: Array.isArray(m["enabled_apps"]) ? (m["enabled_apps"] as unknown[]).filter((x): x is string => typeof x === "string") : ["wechat"],
    custom_apps: cleanCustomApps(m["custom_apps"]),
    recall_homepage_visible: m["recall_homepage_visible"] !== false,
  };
}

// A new settings tree with fields of the learning section replaced; every
// write carries capture_scope "wechat".
export function withLearning(settings: Obj, patch: Partial<LearningSection>): Obj {
  const ai = (settings["ai"] ?? {}) as Obj;
  const m = (ai["memory_learning"] ?? {}) as Obj;
  return { ...settings, ai: { ...ai, memory_learning: { ...m, ...patch, capture_scope: "wechat" } } };
}

export function filterApps(apps: readonly InstalledApp[], search: string, added: readonly string[]): InstalledApp[] {
  const q = search.trim().toLowerCase();
  const fields = (a: InstalledApp) => [a.label, a.app_name, a.bundle_id, a.app_user_model_id, a.package_family_name, a.executable_basename];
  return apps
    .filter((a) => !added.includes(a.id))
    .filter((a) => !q || fields(a).some((f) => typeof f === "string" && f.toLowerCase().includes(q)))
    .slice(0, PICKER_LIMIT);
}

export function iconSources(app: InstalledApp): string[] {
  const given = (app.icon_sources ?? []).map((s) => (typeof s === "string" ? s.trim() : "")).filter(Boolean);
  const list = given.length
    ? given
    : [app.app_user_model_id ? `shell:AppsFolder\\${app.app_user_model_id}` : "", app.shortcut_path ?? "", app.icon_source ?? "", app.executable_path ?? ""].map((s) => s.trim()).filter(Boolean);
  return [...new Set(list)];
}

export interface LearningDetail {
  status?: string;
  status_label?: string;
  summary?: string;
  failure_reason?: string;
}

export type PreviewTone = "learning" | "failed" | "learned" | "pending";

// The tone and text key (or literal text) of an episode's learning preview.
export function learningPreview(d: LearningDetail): { tone: PreviewTone; textKey?: string; text?: string } {
  const status = d.status ?? "";
  if (status === "learning" || status === "manual_requested") return { tone: "learning", textKey: "home.vezizAvovaz.previewLearning" };
  if (status === "failed") return d.failure_reason?.trim() ? { tone: "failed", text: d.failure_reason } : { tone: "failed", textKey: "home.vezizAvovaz.previewFailed" };
  if (d.summary?.trim()) return { tone: "learned", text: d.summary };
  if (status === "completed") return { tone: "learned", textKey: "home.vezizAvovaz.previewCompleted" };
  return { tone: "pending", textKey: "home.vezizAvovaz.previewPending" };
}

const LABEL_KEYS: Record<string, string> = {
  completed: "home.vezizAvovaz.labelLearned",
  learning: "home.vezizAvovaz.labelLearning",
  manual_requested: "home.vezizAvovaz.labelRequested",
  failed: "home.vezizAvovaz.labelFailed",
  not_started: "home.vezizAvovaz.pending",
};

// The status label: the detail's own, else a text key, else the status text.
export function learningLabel(d: LearningDetail): { key?: string; text?: string } {
  if (d.status_label?.trim()) return { text: d.status_label };
  const key = d.status ? LABEL_KEYS[d.status] : undefined;
  if (key) return { key };
  return d.status ? { text: d.status } : { key: "home.vezizAvovaz.labelUnknown" };
}
