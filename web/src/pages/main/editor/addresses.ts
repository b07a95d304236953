// Web and mail addresses in typed text: written bare, they read as links
// (see typedMarkdown.ts), so the editor draws them as links while they are
// still text.
import { Mark, type Node as PmNode } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet } from "@milkdown/kit/prose/view";

// Where an address may start: at the start, after a space or an emphasis
// or parenthesis mark.
const START = String.raw`(?<![^\s*_~(])`;
const DOMAIN = String.raw`[\p{L}\p{N}_-]+(?:\.[\p{L}\p{N}_-]+)+`;
const WEB = new RegExp(String.raw`${START}(?:https?:\/\/|www\.)${DOMAIN}[^\s<]*`, "giu");
const MAIL = new RegExp(String.raw`${START}[\p{L}\p{N}._+-]+@${DOMAIN}`, "gu");

// The address without what reads as text after it: closing punctuation, a
// parenthesis it did not open, an entity-like "&name;".
function trimmed(address: string): string {
  let out = address;
  for (;;) {
    const last = out.slice(-1);
    if ("?!.,:*_~'\"".includes(last) && out.length > 1) out = out.slice(0, -1);
    else if (last === ")" && out.split(")").length > out.split("(").length) out = out.slice(0, -1);
    else if (last === ";" && /&[A-Za-z0-9]+;$/.test(out)) out = out.replace(/&[A-Za-z0-9]+;$/, "");
    else return out;
  }
}

// The addresses in `text`: [from, to) offsets.
export function addressesIn(text: string): Array<[number, number]> {
  const found: Array<[number, number]> = [];
  for (const pattern of [WEB, MAIL]) {
    for (const m of text.matchAll(pattern)) {
      const address = pattern === MAIL ? m[0].replace(/[-_.]+$/, "") : trimmed(m[0]);
      if (address.length > 0 && !found.some(([f, t]) => m.index < t && m.index + address.length > f)) found.push([m.index, m.index + address.length]);
    }
  }
  return found.sort((a, b) => a[0] - b[0]);
}

function decorations(doc: PmNode): DecorationSet {
  const marks: Decoration[] = [];
  doc.descendants((node, pos) => {
    if (node.type.spec.code) return false;
    if (!node.isTextblock) return true;
    // Runs of text with the same marks (an address ends where its marks
    // do); text in a link or as code is not an address.
    let run = "";
    let runFrom = pos + 1;
    let runMarks: readonly Mark[] | null = null;
    const flush = () => {
      for (const [f, t] of addressesIn(run)) marks.push(Decoration.inline(runFrom + f, runFrom + t, { class: "dvz-address" }));
      run = "";
      runMarks = null;
    };
    node.forEach((child, offset) => {
      const plain = child.isText && !child.marks.some((m) => m.type.name === "link" || m.type.spec.code);
      if (runMarks && !(plain && Mark.sameSet(runMarks, child.marks))) flush();
      if (!plain) return;
      if (run === "") {
        runFrom = pos + 1 + offset;
        runMarks = child.marks;
      }
      run += child.text;
    });
    flush();
    return false;
  });
  return DecorationSet.create(doc, marks);
}

const addressKey = new PluginKey<DecorationSet>("dvz-addresses");

export function addressLinks(): Plugin<DecorationSet> {
  return new Plugin<DecorationSet>({
    key: addressKey,
    state: {
      init: (_, state) => decorations(state.doc),
      apply: (tr, set) => (tr.docChanged ? decorations(tr.doc) : set),
    },
    props: { decorations: (state) => addressKey.getState(state) },
  });
}
