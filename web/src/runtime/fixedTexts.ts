// Fixed texts that reach the pages in Chinese (error texts of the back end's
// commands and events, and a few of the sign-in flow) are shown in the
// interface language. The Chinese text table's `errors.fixed` section holds each
// text exactly as it arrives, with {name} where a value is filled in; the
// same key of the interface's own table gives the text shown. In the Chinese
// interface a text therefore comes back unchanged; a text not in the table
// is shown as it arrived.
import { LOCALE, lookup, TABLES, type TextTable } from "./i18n";

interface Pattern {
  key: string;
  names: string[];
  regex: RegExp;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// One pattern per entry of the Chinese `errors.fixed` section: the text matched in
// full, each placeholder capturing what stands in its place.
export function fixedPatterns(table: TextTable): Pattern[] {
  const errors = table["errors"];
  const section = errors && typeof errors === "object" && !Array.isArray(errors) ? errors["fixed"] : undefined;
  if (!section || typeof section !== "object" || Array.isArray(section)) return [];
  const out: Pattern[] = [];
  for (const [key, text] of Object.entries(section)) {
    if (typeof text !== "string") continue;
    const names: string[] = [];
    let source = "";
    let last = 0;
    for (const m of text.matchAll(PLACEHOLDER)) {
      source += escape(text.slice(last, m.index)) + "([\\s\\S]+?)";
      names.push(m[1] ?? "");
      last = (m.index ?? 0) + m[0].length;
    }
    source += escape(text.slice(last));
    out.push({ key, names, regex: new RegExp(`^${source}$`) });
  }
  // Texts without values first, so that a fixed text never reads as a
  // template's value.
  return out.sort((a, b) => a.names.length - b.names.length);
}

let patterns: Pattern[] | null = null;

// The text in the given table's language when it is one of the fixed texts.
export function fixedTextIn(table: TextTable, text: string): string {
  patterns ??= fixedPatterns(TABLES["zh-CN"]);
  if (text === "" || !/[\u3400-\u9fff]/.test(text)) return text;
  for (const p of patterns) {
    const m = p.regex.exec(text);
    if (!m) continue;
    const params: Record<string, string> = {};
    p.names.forEach((name, i) => {
      params[name] = m[i + 1] ?? "";
    });
    return lookup(table, `errors.fixed.${p.key}`, params);
  }
  return text;
}

// The text as the interface shows it.
export function shownText(text: string): string {
  return fixedTextIn(TABLES[LOCALE], text);
}
