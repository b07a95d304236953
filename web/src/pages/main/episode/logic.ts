// An activity episode as the pages hold it, its cover event, and what a
// learning run wrote.

type Obj = Record<string, unknown>;

export interface CaptureEvent {
  id?: string;
  trigger?: string;
  screenshot_path?: string;
  thumb_path?: string;
  [key: string]: unknown;
}

export interface PageEpisode {
  id: string;
  activityKey: string;
  app: string;
  startMs: number;
  endMs: number;
  events: CaptureEvent[];
  coverEvent: CaptureEvent;
  status: string;
  closedReason: string;
  runId: string;
  summaryUri: string;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");

export function coverEvent(events: CaptureEvent[]): CaptureEvent | null {
  const last = (pred: (e: CaptureEvent) => boolean) => [...events].reverse().find(pred);
  return last((e) => e.trigger === "enter_send") ?? last((e) => e.trigger === "voice_assistant_paste" || e.trigger === "voice_input_paste") ?? events[events.length - 1] ?? null;
}

// The episode of a back-end record; none without events.
export function toEpisode(record: unknown): PageEpisode | null {
  if (!record || typeof record !== "object") return null;
  const r = record as Obj;
  const events = Array.isArray(r["events"]) ? (r["events"] as CaptureEvent[]) : [];
  const cover = coverEvent(events);
  if (!cover || typeof r["id"] !== "string") return null;
  return {
    id: r["id"],
    activityKey: text(r["activity_key"]),
    app: text(r["app"]),
    startMs: Number(r["start_ms"] ?? 0),
    endMs: Number(r["end_ms"] ?? 0),
    events,
    coverEvent: cover,
    status: text(r["status"]),
    closedReason: text(r["closed_reason"]),
    runId: text(r["run_id"]),
    summaryUri: text(r["summary_uri"]),
  };
}

export interface Candidate {
  type?: string;
  status?: string;
  title?: string;
  target_document?: string;
  normalized_value?: string;
  claim?: string;
  subject?: string;
  section_title?: string;
  evidence_ids?: unknown[];
  confidence?: number;
}

export interface LearningRunDetail {
  summary?: string;
  failure_reason?: string;
  model?: string;
  duration_ms?: number;
  usage?: { credits?: number } | null;
  agent_run_id?: string;
  candidates?: Candidate[];
}

const KNOWLEDGE_TYPES = ["knowledge_note", "knowledge_candidate", "project_knowledge"];

export type CardText = { key: string; params?: Record<string, string | number> };
export interface CandidateCard {
  title: string | null;
  text: CardText;
  evidence: number;
  confidence: number | null;
}
export interface CandidateGroup {
  kind: "dictionary" | "knowledge";
  cards: CandidateCard[];
}

function noteName(target: string): string {
  const last = target.replace(/^memory:\/\//, "").split("/").filter(Boolean).pop() ?? "";
  return last.replace(/\.md$/i, "");
}

export function correctionPairs(value: string): Array<{ from: string; to: string }> {
  const out: Array<{ from: string; to: string }> = [];
  for (const part of value.split("、")) {
    const m = /^(.*?)\s*(?:→|->|=>)\s*(.*)$/.exec(part.trim());
    if (!m) continue;
    const from = m[1]!.trim();
    const to = m[2]!.trim();
    if (from && to) out.push({ from, to });
  }
  return out;
}

export function candidateGroups(candidates: Candidate[] | undefined): CandidateGroup[] {
  const applied = (candidates ?? []).filter((c) => c && c.status === "applied");
  const firstOf = (c: Candidate) => [c.normalized_value, c.claim, c.subject].map((v) => (typeof v === "string" ? v.trim() : "")).find(Boolean) ?? null;
  const card = (c: Candidate, knowledge: boolean): CandidateCard => {
    let title: string | null = null;
    if (knowledge) title = (c.title ?? "").trim() || (c.target_document ? noteName(c.target_document) : "") || null;
    if (!title) title = firstOf(c);
    let body: CardText;
    if (knowledge) {
      if (c.section_title) body = { key: "memory.episode.updatedSection", params: { section: c.section_title } };
      else if (c.claim === "replace") body = { key: "memory.episode.organized" };
      else body = { key: "memory.episode.added" };
    } else {
      const pairs = correctionPairs(c.normalized_value ?? "");
      if (pairs.length === 1) body = { key: "memory.episode.willCorrect", params: { from: pairs[0]!.from, to: pairs[0]!.to } };
      else if (pairs.length > 1) body = { key: "memory.episode.addedRules", params: { count: pairs.length } };
      else body = { key: "memory.episode.updatedDictionary" };
    }
    return { title, text: body, evidence: Array.isArray(c.evidence_ids) ? c.evidence_ids.length : 0, confidence: typeof c.confidence === "number" ? Math.round(c.confidence * 100) : null };
  };
  const groups: CandidateGroup[] = [];
  const dictionary = applied.filter((c) => c.type === "dictionary").map((c) => card(c, false));
  const knowledge = applied.filter((c) => KNOWLEDGE_TYPES.includes(c.type ?? "")).map((c) => card(c, true));
  if (dictionary.length) groups.push({ kind: "dictionary", cards: dictionary });
  if (knowledge.length) groups.push({ kind: "knowledge", cards: knowledge });
  return groups;
}

// The text-table key of a member model's name, else null (shown as is).
export function modelNameKey(model: string): string | null {
  if (model === "darovorurevu-member-assistant" || model === "darovorurevu-pro") return "model.advancedModel";
  if (model === "dovize-advanced") return "memory.episode.dovizeAdvanced";
  return null;
}

export function creditsText(credits: number, locale: string): string {
  return credits.toLocaleString(locale, { maximumFractionDigits: 2 });
}
export const durationSeconds = (ms: number): string => `${(ms / 1000).toFixed(1)}s`;

// The slideshow's images: every event's screenshot, labelled from 1.
export function slideImages(events: CaptureEvent[]): Array<{ path: string; index: number }> {
  return events.filter((e) => typeof e.screenshot_path === "string" && e.screenshot_path).map((e, i) => ({ path: e.screenshot_path as string, index: i + 1 }));
}

// The id of the episode an update event is about.
export function updatedEpisodeId(payload: unknown): string | null {
  const p = payload && typeof payload === "object" ? (payload as Obj) : {};
  if (p["kind"] === "snapshot") {
    const e = p["episode"] as Obj | undefined;
    return typeof e?.["id"] === "string" ? e["id"] : null;
  }
  return typeof p["episode_id"] === "string" ? p["episode_id"] : null;
}
