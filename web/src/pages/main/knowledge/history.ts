// The memory write history: which records a view lists, what a record holds
// and how its time reads.
import { localDate } from "./dictionary";

export interface HistoryRecord {
  at: string;
  summary: string;
  episode_id: string;
}

export type HistoryView = "me" | "dict" | "topics";

// The arguments of list_memory_learning_history for a view (and the open note).
export function historyArgs(view: HistoryView, noteId: string | null): { target: string; title?: string } {
  if (view === "topics" && noteId) return { target: "knowledge", title: noteId };
  return { target: view === "dict" ? "dictionary" : "me" };
}

// Records as the command returns them; anything else is left out.
export function historyRecords(value: unknown): HistoryRecord[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((r): r is Record<string, unknown> => !!r && typeof r === "object")
    .map((r) => ({ at: typeof r["at"] === "string" ? r["at"] : "", summary: typeof r["summary"] === "string" ? r["summary"] : "", episode_id: typeof r["episode_id"] === "string" ? r["episode_id"] : "" }));
}

// "Today"/"Yesterday" or the date as YYYY-MM-DD, then the time of day; null
// when the time cannot be read.
export function recordTime(at: string, now: Date, locale: string): { day: "today" | "yesterday" | null; date: string; time: string } | null {
  const when = new Date(at);
  if (!at.trim() || Number.isNaN(when.getTime())) return null;
  const date = localDate(when);
  const yesterday = new Date(now);
  yesterday.setDate(yesterday.getDate() - 1);
  const day = date === localDate(now) ? "today" : date === localDate(yesterday) ? "yesterday" : null;
  return { day, date, time: when.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" }) };
}
