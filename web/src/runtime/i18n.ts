import en from "../locales/en.json";
import zhCN from "../locales/zh-CN.json";

export type Locale = "en" | "zh-CN";
export type Edition = "intl" | "cn";
export type TextTable = { [key: string]: TextNode };
export type TextNode = string | TextTable | TextNode[];
export type TextParams = Record<string, string | number | boolean | null | undefined>;

declare const __DOVIZE_EDITION__: Edition;
declare const __DOVIZE_LOCALE__: Locale;

export const EDITION: Edition = __DOVIZE_EDITION__;
export const LOCALE: Locale = __DOVIZE_LOCALE__;

export const TABLES: Record<Locale, TextTable> = { en: en as TextTable, "zh-CN": zhCN as TextTable };

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function hasMember(node: TextNode, part: string): boolean {
  if (Array.isArray(node)) return /^(0|[1-9][0-9]*)$/.test(part) && Number(part) < node.length;
  return typeof node === "object" && Object.prototype.hasOwnProperty.call(node, part);
}

// Looks a dotted key up in one table; the key itself comes back for a
// missing key or a key that names no text.
export function lookup(table: TextTable, key: string, params?: TextParams): string {
  let node: TextNode = table;
  for (const part of key.split(".")) {
    if (typeof node === "string" || !hasMember(node, part)) {
      console.warn(`[i18n] Missing translation: ${key}`);
      return key;
    }
    node = Array.isArray(node) ? (node[Number(part)] as TextNode) : (node[part] as TextNode);
  }
  if (typeof node !== "string") {
    console.warn(`[i18n] Invalid translation value for: ${key}`);
    return key;
  }
  if (!params) return node;
  return node.replace(PLACEHOLDER, (whole, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

export function t(key: string, params?: TextParams): string {
  return lookup(TABLES[LOCALE], key, params);
}

// Picks the build edition's text of a pair written inline in a page.
export function pick(chinese: string, english: string): string {
  return EDITION === "cn" ? chinese : english;
}
