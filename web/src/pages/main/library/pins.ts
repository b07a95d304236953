// Sidebar favourites: the stored pin list, its migration, drag keys and
// where a drop lands.
import type { NoteSummary } from "./notes";

export const PINS_KEY = "dvz_library_pins";
export const LAYOUT_KEY = "dvz_library_always_loaded_pins_v2";
export const DEFAULT_PINS = ["About Me", "FAQ", "style", "dict"];
const BUILT_IN = ["About Me", "FAQ"];

export const DOC_TYPE = "text/dvz-doc-key";
export const PIN_TYPE = "text/dvz-pin-key";
export const DOC_PREFIX = "dvz-doc-key:";
export const PIN_PREFIX = "dvz-pin-key:";

export interface PinStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function unique(list: unknown[]): string[] {
  const out: string[] = [];
  for (const v of list) if (typeof v === "string" && !out.includes(v)) out.push(v);
  return out;
}

export function storePins(storage: PinStorage, pins: string[]): void {
  try {
    storage.setItem(PINS_KEY, JSON.stringify(unique(pins)));
    storage.setItem(LAYOUT_KEY, "true");
  } catch {
    // pins then live in memory for this session
  }
}

export function readPins(storage: PinStorage): string[] {
  try {
    const raw = storage.getItem(PINS_KEY);
    if (raw === null) {
      storage.setItem(LAYOUT_KEY, "true");
      return [...DEFAULT_PINS];
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(raw);
    } catch {
      parsed = null;
    }
    if (!Array.isArray(parsed)) {
      storePins(storage, DEFAULT_PINS);
      return [...DEFAULT_PINS];
    }
    const list = unique(parsed);
    if (storage.getItem(LAYOUT_KEY) === "true") {
      if (list.length !== parsed.length) storePins(storage, list);
      return list;
    }
    const moved = [...BUILT_IN, ...list.filter((k) => !BUILT_IN.includes(k))];
    storePins(storage, moved);
    return moved;
  } catch {
    storePins(storage, DEFAULT_PINS);
    return [...DEFAULT_PINS];
  }
}

// The number of rows whose vertical middle lies above the pointer.
export function insertionIndex(middles: number[], pointerY: number): number {
  return middles.filter((m) => m < pointerY).length;
}

// The list after dropping `key` before the shown row at `index`.
export function dropPin(pins: string[], shown: string[], key: string, index: number): string[] {
  const before = shown[index];
  if (before === key) return pins;
  const rest = pins.filter((k) => k !== key);
  const at = before === undefined ? rest.length : rest.indexOf(before);
  return [...rest.slice(0, at < 0 ? rest.length : at), key, ...rest.slice(at < 0 ? rest.length : at)];
}

export function renamePin(pins: string[], oldId: string, newId: string): string[] {
  if (oldId === newId || !pins.includes(oldId)) return pins;
  return unique(pins.map((k) => (k === oldId ? newId : k)));
}

// The key a drop carries.
export function droppedKey(get: (type: string) => string): string | null {
  const pin = get(PIN_TYPE);
  if (pin) return pin;
  const doc = get(DOC_TYPE);
  if (doc) return doc;
  const plain = get("text/plain");
  if (plain.startsWith(PIN_PREFIX)) return plain.slice(PIN_PREFIX.length) || null;
  if (plain.startsWith(DOC_PREFIX)) return plain.slice(DOC_PREFIX.length) || null;
  return plain || null;
}

export interface FavouriteRow {
  key: string;
  kind: "style" | "dict" | "note";
  note?: NoteSummary;
}

// The rows shown: "skills" and pins of notes not in the list stay hidden.
export function favouriteRows(pins: string[], notes: NoteSummary[]): FavouriteRow[] {
  const rows: FavouriteRow[] = [];
  for (const key of pins) {
    if (key === "skills") continue;
    if (key === "style" || key === "dict") rows.push({ key, kind: key });
    else {
      const note = notes.find((n) => n.id === key);
      if (note) rows.push({ key, kind: "note", note });
    }
  }
  return rows;
}

// Up to three heading lines, then "+N" for the rest.
export function headingLines(headings: string[] | undefined): string[] {
  const list = (headings ?? []).filter((h) => typeof h === "string" && h.trim());
  return list.length > 3 ? [...list.slice(0, 3), `+${list.length - 3}`] : list;
}

// Notes other than the built-in ones, newest first.
export function otherNotes(notes: NoteSummary[]): NoteSummary[] {
  return notes.filter((n) => !n.always_load_role).sort((a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : 0));
}

export function builtInNotes(notes: NoteSummary[]): NoteSummary[] {
  const rank = (n: NoteSummary) => (n.always_load_role === "about_me" ? 0 : 1);
  return notes.filter((n) => n.always_load_role === "about_me" || n.always_load_role === "business_faq").sort((a, b) => rank(a) - rank(b));
}
