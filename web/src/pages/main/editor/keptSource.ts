// The Markdown the editor hands back: the text as the user wrote it, with
// only the blocks they changed written anew. The rich-text editor keeps a
// document, not the text it was read from, and its writer writes every block
// its own way (a rule as "***", a setext heading as "#", a bracket escaped,
// an entity as its character, line ends as "\n"): writing the whole document
// back would rewrite lines nobody touched.
//
// The document's top-level blocks are matched against those it was read
// from; a block that is the same keeps its source bytes, the text between
// blocks (blank lines, link definitions the editor does not show) stays,
// and each run of changed blocks takes the place of the blocks it replaced.
import type { Node as PmNode } from "@milkdown/kit/prose/model";
import { diffArrays } from "diff";

// One top-level block of the document as it was read, and where its text
// stands in the source. A block whose text is not known to read as this
// node (`sure` false) is written anew whenever a write happens.
export interface SourceBlock<T> {
  node: T;
  from: number;
  to: number;
  sure: boolean;
}

export interface KeptSource<T> {
  source: string;
  blocks: readonly SourceBlock<T>[];
  // Source text that stands for no block (link definitions): it stays
  // wherever the blocks around it go.
  extras: readonly { from: number; to: number }[];
}

export interface Writer<T> {
  same(before: T, now: T): boolean;
  // Whether a block is a line the user left empty: it is written as an
  // empty line of its own, also where it stands first or last in a run.
  blank(node: T): boolean;
  // The Markdown of a run of blocks that starts and ends with a block that
  // is not blank, without a line end after it.
  write(nodes: readonly T[]): string;
}

interface Hunk {
  oldFrom: number;
  oldTo: number;
  newFrom: number;
  newTo: number;
}

// The runs of blocks that differ, in order: old blocks [oldFrom, oldTo)
// stand where new blocks [newFrom, newTo) are now.
function hunks<T>(kept: KeptSource<T>, current: readonly T[], same: Writer<T>["same"]): Hunk[] {
  const old = kept.blocks.map((_, i) => i);
  const now = current.map((_, i) => i);
  const parts = diffArrays(old, now, { comparator: (i, j) => kept.blocks[i]!.sure && same(kept.blocks[i]!.node, current[j]!) });
  const out: Hunk[] = [];
  let oldAt = 0;
  let newAt = 0;
  let open: Hunk | null = null;
  for (const part of parts) {
    const count = part.count ?? part.value.length;
    if (!part.added && !part.removed) {
      if (open) out.push(open);
      open = null;
      oldAt += count;
      newAt += count;
      continue;
    }
    open ??= { oldFrom: oldAt, oldTo: oldAt, newFrom: newAt, newTo: newAt };
    if (part.removed) {
      oldAt += count;
      open.oldTo = oldAt;
    } else {
      newAt += count;
      open.newTo = newAt;
    }
  }
  if (open) out.push(open);
  return out;
}

export function keptMarkdown<T>(kept: KeptSource<T>, current: readonly T[], writer: Writer<T>): string {
  const { source, blocks, extras } = kept;
  const eol = source.includes("\r\n") ? "\r\n" : "\n";
  const lines = (text: string) => (eol === "\n" ? text : text.replace(/\r?\n/g, eol));
  const between = eol + eol;
  const extrasIn = (from: number, to: number) => extras.filter((e) => e.from >= from && e.to <= to).map((e) => source.slice(e.from, e.to));
  let out = "";
  let at = 0;
  for (const h of hunks(kept, current, writer.same)) {
    const run = current.slice(h.newFrom, h.newTo);
    let lead = 0;
    while (lead < run.length && writer.blank(run[lead]!)) lead += 1;
    let trail = 0;
    while (trail < run.length - lead && writer.blank(run[run.length - 1 - trail]!)) trail += 1;
    const core = run.slice(lead, run.length - trail);
    const text = core.length > 0 ? eol.repeat(lead) + lines(writer.write(core)) + eol.repeat(trail) : "";
    // A run of empty lines only stands in the gap it is in, without a gap of its own.
    const blanks = core.length === 0 ? eol.repeat(run.length) : "";
    let from: number;
    let to: number;
    let put: string;
    if (h.oldTo > h.oldFrom) {
      from = blocks[h.oldFrom]!.from;
      to = blocks[h.oldTo - 1]!.to;
      // Definitions between the replaced blocks stay, after what replaced them.
      put = [text, ...extrasIn(from, to)].filter((s) => s !== "").join(between);
      if (put === "") {
        // Blocks removed with nothing in their place take the gap up to the
        // text after them with them (or, last, the gap before them).
        const after = Math.min(blocks[h.oldTo]?.from ?? Infinity, ...extras.filter((e) => e.from >= to).map((e) => e.from));
        const before = Math.max(blocks[h.oldFrom - 1]?.to ?? -Infinity, ...extras.filter((e) => e.to <= from).map((e) => e.to));
        if (after !== Infinity) to = after;
        else if (before !== -Infinity) from = before;
      }
      put = blanks + put;
    } else if (blanks !== "") {
      from = to = h.oldFrom > 0 ? blocks[h.oldFrom - 1]!.to : blocks.length > 0 ? blocks[0]!.from : source.trimEnd().length;
      put = blanks;
    } else if (h.oldFrom > 0) {
      from = to = blocks[h.oldFrom - 1]!.to;
      put = between + text;
    } else if (blocks.length > 0) {
      from = to = blocks[0]!.from;
      put = text + between;
    } else {
      from = to = source.trimEnd().length;
      put = (from > 0 ? between : "") + text;
    }
    out += source.slice(at, from) + put;
    at = to;
  }
  return out + source.slice(at);
}

// The top-level nodes of a Markdown tree, with their offsets in the source.
export interface MarkdownTree {
  children: ReadonlyArray<{ type: string; position?: { start: { offset?: number }; end: { offset?: number } } }>;
}

const DEFINITIONS = new Set(["definition", "footnoteDefinition"]);

// The definitions in a source that its links and notes may use, to read a
// block apart from the others as it reads among them: their text, and how
// many blocks they read as (a link definition as none, a footnote as one).
export function definitionsOf(source: string, tree: MarkdownTree): { text: string; blocks: number } | null {
  const used: Array<{ type: string; from: number; to: number }> = [];
  for (const c of tree.children) {
    if (!DEFINITIONS.has(c.type)) continue;
    const from = c.position?.start.offset;
    const to = c.position?.end.offset;
    if (from === undefined || to === undefined) return null;
    used.push({ type: c.type, from, to });
  }
  return { text: used.map((s) => source.slice(s.from, s.to)).join("\n\n"), blocks: used.filter((s) => s.type !== "definition").length };
}

const emptyBlock = (node: PmNode) => node.isTextblock && node.content.size === 0;

// An empty HTML comment: a block of its own that ends whatever block stands
// before it, so that blocks read one after another read as if alone.
const APART = "<!---->";

// The blocks of `doc`, the document read from `source`, where their text
// stands: each top-level node of the source's Markdown tree is one block of
// the document, except link definitions, which the editor folds into the
// links. Each block's text is read again apart from its neighbours (with the
// definitions it may use) and counts as sure only when it reads as the same
// node. A source that does not map block for block keeps nothing: null.
export function sourceBlocks(source: string, tree: MarkdownTree, doc: PmNode, read: (markdown: string) => PmNode, same: (a: PmNode, b: PmNode) => boolean): KeptSource<PmNode> | null {
  const spans = tree.children.map((c) => ({ type: c.type, from: c.position?.start.offset, to: c.position?.end.offset }));
  if (spans.some((s) => s.from === undefined || s.to === undefined)) return null;
  const placed = spans as Array<{ type: string; from: number; to: number }>;
  const extras = placed.filter((s) => s.type === "definition");
  const own = placed.filter((s) => s.type !== "definition");
  // A new empty line the editor may keep at the end is no block of the source.
  let count = doc.childCount;
  while (count > own.length && emptyBlock(doc.child(count - 1))) count -= 1;
  if (count !== own.length) return null;
  const { text: context, blocks: contextBlocks } = definitionsOf(source, tree)!;
  const texts = own.map((s) => source.slice(s.from, s.to));
  const withContext = (text: string) => (context ? `${text}\n\n${context}` : text);
  // All blocks in one reading, kept apart; block by block where a block's
  // text reached past the separator (an HTML block left open).
  const together = read(withContext(texts.join(`\n\n${APART}\n\n`)));
  const apart = together.childCount === 2 * own.length - 1 + contextBlocks;
  return {
    source,
    extras,
    blocks: own.map((s, i) => {
      const node = doc.child(i);
      let sure: boolean;
      if (apart) sure = same(together.child(2 * i), node);
      else {
        const alone = read(withContext(texts[i]!));
        sure = alone.childCount === 1 + contextBlocks && same(alone.child(0), node);
      }
      return { node, from: s.from, to: s.to, sure };
    }),
  };
}

// `current` without the empty lines at its end that the source did not
// have (the editor keeps one after a last block that is not a paragraph).
export function withoutNewEmptyEnd(kept: KeptSource<PmNode>, current: readonly PmNode[]): readonly PmNode[] {
  const trailing = (nodes: readonly PmNode[]) => {
    let k = 0;
    while (k < nodes.length && emptyBlock(nodes[nodes.length - 1 - k]!)) k += 1;
    return k;
  };
  const extra = trailing(current) - trailing(kept.blocks.map((b) => b.node));
  return extra > 0 ? current.slice(0, current.length - extra) : current;
}
