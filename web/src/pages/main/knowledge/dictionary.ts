// The dictionary document: terms and correction rules under date headings.
// Lines that are neither are kept as they stand, in their group, when the
// document is written again.

export type Entry = { kind: "term"; term: string; date: string | null } | { kind: "rule"; from: string; to: string; date: string | null };

export interface ParsedDictionary {
  entries: Entry[];
  // Unread lines by group (date or "" for the undated group), in order.
  extras: Map<string, string[]>;
}

export const UNDATED_ZH = "未记录时间";
const DATE = /^\d{4}-\d{2}-\d{2}$/;
const HEADING = /^#{1,6}\s+(.*)$/;
const SEPARATOR = /\s*(?:→|->|=>|改成|纠正为)\s*/;
const NOT_TERM = /[：:。？！]/;

export function entryKey(e: Entry): string {
  return e.kind === "term" ? `term:${e.term.trim()}` : `rule:${e.from.trim()}:${e.to.trim()}`;
}

// One line's entry, or null when it is neither a rule nor a term.
export function readLine(line: string): { kind: "term"; term: string } | { kind: "rule"; from: string; to: string } | null {
  const text = line.trim().replace(/^[-*•]\s*/, "");
  if (!text) return null;
  const parts = text.split(SEPARATOR);
  if (parts.length >= 2) {
    const from = parts[0]!.trim();
    const to = parts.slice(1).map((p) => p.trim()).filter(Boolean).join(" ");
    if (from && to) return { kind: "rule", from, to };
  }
  if ([...text].length <= 28 && !NOT_TERM.test(text)) return { kind: "term", term: text };
  return null;
}

export function parseDictionary(doc: string, undatedLabel: string): ParsedDictionary {
  const entries: Entry[] = [];
  const extras = new Map<string, string[]>();
  const seen = new Set<string>();
  let date: string | null = null;
  for (const raw of doc.replace(/\r\n?/g, "\n").split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const heading = HEADING.exec(line);
    if (heading) {
      const text = heading[1]!.trim();
      if (DATE.test(text)) {
        date = text;
        continue;
      }
      if (text === undatedLabel || text === UNDATED_ZH) {
        date = null;
        continue;
      }
    }
    const read = heading ? null : readLine(line);
    if (!read) {
      const group = date ?? "";
      extras.set(group, [...(extras.get(group) ?? []), raw.trimEnd()]);
      continue;
    }
    const entry = { ...read, date } as Entry;
    const key = entryKey(entry);
    if (seen.has(key)) continue;
    seen.add(key);
    entries.push(entry);
  }
  return { entries, extras };
}

export const entryLine = (e: Entry): string => (e.kind === "term" ? e.term : `${e.from} → ${e.to}`);

export function serialiseDictionary(parsed: ParsedDictionary, undatedLabel: string): string {
  const dates = new Set<string>();
  for (const e of parsed.entries) if (e.date) dates.add(e.date);
  for (const [g, lines] of parsed.extras) if (g && lines.length) dates.add(g);
  const groups = [...dates].sort((a, b) => (a < b ? 1 : a > b ? -1 : 0));
  const blocks: string[] = [];
  const block = (heading: string, group: string, date: string | null) => {
    const lines = [...parsed.entries.filter((e) => e.date === date).map(entryLine), ...(parsed.extras.get(group) ?? [])];
    if (lines.length) blocks.push([`# ${heading}`, "", ...lines].join("\n"));
  };
  for (const d of groups) block(d, d, d);
  block(undatedLabel, "", null);
  return blocks.length ? `${blocks.join("\n\n")}\n` : "";
}

export type Change = { op: "add"; entry: Entry } | { op: "edit"; from: Entry; to: Entry } | { op: "delete"; entry: Entry };

// The document after a change, or null when nothing is to be written.
export function applyChange(doc: string, change: Change, today: string, undatedLabel: string): string | null {
  const parsed = parseDictionary(doc, undatedLabel);
  let entries = parsed.entries;
  if (change.op === "add") {
    const key = entryKey(change.entry);
    if (entries.some((e) => entryKey(e) === key)) return null;
    entries = [{ ...change.entry, date: today }, ...entries];
  } else if (change.op === "edit") {
    const oldKey = entryKey(change.from);
    const newKey = entryKey(change.to);
    if (oldKey === newKey) return null;
    entries = [{ ...change.to, date: today }, ...entries.filter((e) => entryKey(e) !== oldKey && entryKey(e) !== newKey)];
  } else {
    const key = entryKey(change.entry);
    if (!entries.some((e) => entryKey(e) === key)) return null;
    entries = entries.filter((e) => entryKey(e) !== key);
  }
  const text = serialiseDictionary({ entries, extras: parsed.extras }, undatedLabel);
  return text === doc ? null : text;
}

export interface DisplayGroup {
  key: string;
  date: string | null;
  entries: Entry[];
}

export function displayGroups(entries: Entry[]): DisplayGroup[] {
  const dated = new Map<string, Entry[]>();
  const undated: Entry[] = [];
  for (const e of entries) {
    if (e.date) dated.set(e.date, [...(dated.get(e.date) ?? []), e]);
    else undated.push(e);
  }
  const out: DisplayGroup[] = [...dated.keys()].sort((a, b) => (a < b ? 1 : -1)).map((d) => ({ key: d, date: d, entries: dated.get(d)! }));
  if (undated.length) out.push({ key: "", date: null, entries: undated });
  return out;
}

export function localDate(now: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

// "today", "yesterday", or the short month and day (the raw text when it is
// no valid date).
export function groupLabel(date: string, now: Date, locale: string): { kind: "today" | "yesterday" } | { kind: "date"; text: string } {
  if (date === localDate(now)) return { kind: "today" };
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  if (date === localDate(y)) return { kind: "yesterday" };
  const [yy, mm, dd] = date.split("-").map(Number);
  const d = new Date(yy!, (mm ?? 1) - 1, dd ?? 1);
  if (Number.isNaN(d.getTime()) || d.getMonth() !== (mm ?? 0) - 1 || d.getDate() !== dd) return { kind: "date", text: date };
  return { kind: "date", text: d.toLocaleDateString(locale, { month: "short", day: "numeric" }) };
}

const NAME_INVALID = /[/\\:*?"<>|]/;
export const noteNameInvalid = (name: string): boolean => {
  const value = name.trim();
  return NAME_INVALID.test(value) || value.startsWith(".");
};
