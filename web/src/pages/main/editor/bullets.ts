// The bullet character a document's lists are written with, so that the
// editor writes the lists back the way the user wrote them: the marker of
// the first bullet item outside fenced code, "-" for a document without one.
export type Bullet = "-" | "*" | "+";

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const ITEM = /^[ \t]*(?:>[ \t]?)*([-*+])[ \t]+\S/;
const RULE = /^[ \t]*([-*_])(?:[ \t]*\1){2,}[ \t]*$/;

export function bulletOf(markdown: string): Bullet {
  let fence: string | null = null;
  for (const line of markdown.split(/\r?\n/)) {
    const opened = FENCE.exec(line);
    if (fence !== null) {
      if (opened && opened[1]![0] === fence[0] && opened[1]!.length >= fence.length && line.trim() === opened[1]) fence = null;
      continue;
    }
    if (opened) {
      fence = opened[1]!;
      continue;
    }
    if (RULE.test(line)) continue;
    const item = ITEM.exec(line);
    if (item) return item[1] as Bullet;
  }
  return "-";
}
