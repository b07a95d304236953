// Changed blocks written as the user typed them. The editor's Markdown writer
// escapes every character that could mean something somewhere ("https\://",
// "a=1\&b", "\[note]") and writes a link whose text is its address as
// "<address>". Here each such escape, and each such link, is written as a
// choice between the writer's form and the bare text; as many choices as
// can go bare do, as long as the text still reads back as the same blocks:
// a character stays escaped only where it would mean something at that spot,
// and an address stays a bare address, which reads as a link.
//
// An empty paragraph (a line the user left empty) is written as an empty
// line of its own between the blocks around it; the writer would write it
// as "<br />".
import { Fragment, type Node as PmNode } from "@milkdown/kit/prose/model";
import type { Link, Parents, Text } from "mdast";
import { defaultHandlers, type Handle, type Info, type State } from "mdast-util-to-markdown";

interface Choice {
  kept: string;
  bare: string;
}

// The choices of the writing under way; null while the writer writes as it does.
let choices: Choice[] | null = null;
// Or the forms chosen, in the order the writer meets the choices, for a
// writing that takes them (the columns of a table are padded to its text).
let chosen: { forms: readonly string[]; next: number } | null = null;

// Marks that stand for a choice in the writer's output: the choice's first
// character, OPEN, its number, CLOSE, its last character. The writer's other
// handlers look at the characters around a piece of text (to escape an
// emphasis marker, say), so a choice shows them its own.
const OPEN = "\uE000";
const CLOSE = "\uE001";
const CHOICE = /([\s\S])\uE000(\d+)\uE001([\s\S])/g;

function choice(kept: string, bare: string): string {
  if (kept.length < 2) return kept;
  if (chosen) return chosen.forms[chosen.next++] ?? kept;
  if (!choices) return kept;
  choices.push({ kept, bare });
  return `${kept[0]}${OPEN}${choices.length - 1}${CLOSE}${kept.slice(-1)}`;
}

const PUNCTUATION = /[!-/:-@[-`{-~]/;

// The writer's text with each backslash escape it added as a choice; the
// text as written where the two do not line up.
function markEscapes(value: string, written: string): string {
  let out = "";
  let i = 0;
  let j = 0;
  while (i < value.length && j < written.length) {
    const c = value[i]!;
    if (written[j] === "\\" && written[j + 1] === c && PUNCTUATION.test(c)) {
      out += choice(`\\${c}`, c);
      i += 1;
      j += 2;
    } else if (written[j] === c) {
      out += c;
      i += 1;
      j += 1;
    } else if (written.startsWith("&#", j) && written.indexOf(";", j) > j) {
      const end = written.indexOf(";", j) + 1;
      out += written.slice(j, end);
      i += 1;
      j = end;
    } else {
      return written;
    }
  }
  return i === value.length && j === written.length ? out : written;
}

// The Markdown writer's handlers for text and links, over the editor's own
// (`text`): the same output, with choices while a typed writing runs.
export function typedHandlers(text: Handle): { text: Handle; link: Handle } {
  return {
    text(node: Text, parent: Parents | undefined, state: State, info: Info) {
      const written: string = text(node, parent, state, info);
      return (choices || chosen) && !state.stack.includes("autolink") ? markEscapes(node.value, written) : written;
    },
    link(node: Link, parent: Parents | undefined, state: State, info: Info) {
      const [open, taken] = [choices, chosen];
      [choices, chosen] = [null, null];
      let written: string;
      try {
        written = defaultHandlers.link(node, parent, state, info);
      } finally {
        [choices, chosen] = [open, taken];
      }
      const only = node.children.length === 1 ? node.children[0] : undefined;
      if (!(open || taken) || node.title || only?.type !== "text") return written;
      return choice(written, only.value);
    },
  };
}

type Part = string | number;

// The writer's output as text and choices; null where a handler has moved a
// choice's characters.
function parts(marked: string, made: readonly Choice[]): Part[] | null {
  const out: Part[] = [];
  let at = 0;
  for (const m of marked.matchAll(CHOICE)) {
    const n = Number(m[2]);
    const c = made[n];
    if (!c || m[1] !== c.kept[0] || m[3] !== c.kept.slice(-1)) return null;
    out.push(marked.slice(at, m.index), n);
    at = m.index + m[0].length;
  }
  out.push(marked.slice(at));
  return out.some((p) => typeof p === "string" && (p.includes(OPEN) || p.includes(CLOSE))) ? null : out;
}

export interface TypedIo {
  // The editor's Markdown of a run of blocks (with its line end).
  serialise(nodes: readonly PmNode[]): string;
  blank(node: PmNode): boolean;
  // Whether `markdown` reads back as `nodes`.
  reads(markdown: string, nodes: readonly PmNode[]): boolean;
}

// How many readings one writing may take; past them the rest stays escaped.
const READINGS = 48;

// The Markdown of `nodes` (starting and ending with a block that is not
// blank) as typed.
export function writeTyped(nodes: readonly PmNode[], io: TypedIo): string {
  const plain = () => io.serialise(nodes).replace(/\n+$/, "");
  // The blocks between empty lines, and how many empty lines follow each.
  const runs: { nodes: PmNode[]; blank: number }[] = [];
  for (const node of nodes) {
    if (io.blank(node)) runs[runs.length - 1]!.blank += 1;
    else if (runs.length === 0 || runs[runs.length - 1]!.blank > 0) runs.push({ nodes: [node], blank: 0 });
    else runs[runs.length - 1]!.nodes.push(node);
  }
  const made: Choice[] = [];
  const all: Part[] = [];
  // The choices each run took: [from, to), or null where it is written plain.
  const taken: Array<[number, number] | null> = [];
  for (const [k, run] of runs.entries()) {
    const start = made.length;
    choices = made;
    let marked: string;
    try {
      marked = io.serialise(run.nodes).replace(/\n+$/, "");
    } finally {
      choices = null;
    }
    const own = parts(marked, made);
    if (own) {
      all.push(...own);
      taken.push([start, made.length]);
    } else {
      made.length = start;
      all.push(io.serialise(run.nodes).replace(/\n+$/, ""));
      taken.push(null);
    }
    if (k < runs.length - 1) all.push(`\n\n${"\n".repeat(run.blank)}`);
  }
  if (made.length === 0 && runs.length === 1) return all.join("");
  const bare = new Set<number>();
  const text = () => all.map((p) => (typeof p === "string" ? p : bare.has(p) ? made[p]!.bare : made[p]!.kept)).join("");
  const core = nodes.filter((n) => !io.blank(n));
  if (!io.reads(text(), core)) return plain();
  let readings = READINGS;
  // Whole groups first: most writings take all their choices bare at once.
  const tryBare = (ids: number[]) => {
    if (ids.length === 0 || readings <= 0) return;
    readings -= 1;
    for (const id of ids) bare.add(id);
    if (io.reads(text(), core)) return;
    for (const id of ids) bare.delete(id);
    if (ids.length === 1) return;
    const half = ids.length >> 1;
    tryBare(ids.slice(0, half));
    tryBare(ids.slice(half));
  };
  tryBare(all.filter((p): p is number => typeof p === "number"));
  const typed = text();
  if (!runs.some((run) => run.nodes.some(hasTable))) return typed;
  // A table's columns are padded to its cells' text: written again with the
  // forms chosen.
  const padded: string[] = [];
  for (const [k, run] of runs.entries()) {
    const range = taken[k]!;
    if (range === null) return typed;
    const forms = made.slice(range[0], range[1]).map((c, i) => (bare.has(range[0] + i) ? c.bare : c.kept));
    chosen = { forms, next: 0 };
    let written: string;
    let used: number;
    try {
      written = io.serialise(run.nodes).replace(/\n+$/, "");
    } finally {
      used = chosen.next;
      chosen = null;
    }
    // The writer met other choices than the first time: keep the first writing.
    if (used !== forms.length) return typed;
    padded.push(written, k < runs.length - 1 ? `\n\n${"\n".repeat(run.blank)}` : "");
  }
  const out = padded.join("");
  return out !== typed && io.reads(out, core) ? out : typed;
}

function hasTable(node: PmNode): boolean {
  let found = node.type.name === "table";
  node.descendants((child) => {
    found ||= child.type.name === "table";
    return !found;
  });
  return found;
}

// A link whose text is its address, as a bare address reads: the text
// itself, "http://" and the text (www.), or "mailto:" and the text.
function isAddressLink(text: string, href: string): boolean {
  return !/\s/.test(text) && (href === text || href === `http://${text}` || href === `mailto:${text}`);
}

// `node` without the links whose text is their address: a bare address and
// such a link are the same Markdown.
export function withoutAddressLinks(node: PmNode): PmNode {
  if (node.isText || node.childCount === 0) return node;
  const children: PmNode[] = [];
  node.forEach((child) => children.push(child));
  if (!node.isTextblock) return node.copy(Fragment.fromArray(children.map(withoutAddressLinks)));
  const out: PmNode[] = [];
  for (let i = 0; i < children.length; ) {
    const link = children[i]!.marks.find((m) => m.type.name === "link");
    let end = i + 1;
    while (link && end < children.length && children[end]!.marks.some((m) => m.eq(link))) end += 1;
    const group = children.slice(i, end);
    const text = group.map((c) => (c.isText ? c.text : "\uFFFC")).join("");
    if (link && !link.attrs["title"] && isAddressLink(text, String(link.attrs["href"] ?? ""))) {
      out.push(...group.map((c) => c.mark(link.removeFromSet(c.marks))));
    } else out.push(...group);
    i = end;
  }
  return node.copy(Fragment.fromArray(out));
}
