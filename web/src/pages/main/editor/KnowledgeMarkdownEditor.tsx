// The rich Markdown editor of notes, the custom style and skill instructions,
// loaded on demand. Knowledge mode adds attachments by paste and drop, draws
// images itself and checks attachment references.
import { useEffect, useId, useRef, useState } from "react";
import DOMPurify from "dompurify";
import { defaultValueCtx, Editor, editorViewCtx, editorViewOptionsCtx, parserCtx, remarkCtx, remarkStringifyOptionsCtx, rootCtx, serializerCtx } from "@milkdown/kit/core";
import type { Ctx } from "@milkdown/kit/ctx";
import { clipboard } from "@milkdown/kit/plugin/clipboard";
import { cursor } from "@milkdown/kit/plugin/cursor";
import { history } from "@milkdown/kit/plugin/history";
import { indent } from "@milkdown/kit/plugin/indent";
import { trailing } from "@milkdown/kit/plugin/trailing";
import { commonmark, imageSchema } from "@milkdown/kit/preset/commonmark";
import { gfm } from "@milkdown/kit/preset/gfm";
import { Fragment, type Node as PmNode } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet, type EditorView } from "@milkdown/kit/prose/view";
import { $prose, $view } from "@milkdown/kit/utils";
import { configureLinkTooltip, linkTooltipConfig, linkTooltipPlugin } from "@milkdown/kit/component/link-tooltip";
import { t } from "../../../runtime/i18n";
import { errorText, invoke } from "../../../runtime/ipc";
import { addressLinks } from "./addresses";
import { displayName, linkClass, sourceKind, UploadCoordinator, type CommittedAsset } from "./assets";
import { bulletOf } from "./bullets";
import { definitionsOf, keptMarkdown, sourceBlocks, withoutNewEmptyEnd, type KeptSource } from "./keptSource";
import { typedHandlers, withoutAddressLinks, writeTyped } from "./typedMarkdown";
import "./editor.css";

export interface KnowledgeMarkdownEditorProps {
  editorKey: string;
  initialValue: string;
  placeholder?: string;
  className?: string;
  ariaLabel?: string;
  assetMode?: "disabled" | "knowledge";
  onEditorReady?(view: EditorView): void;
  onChange?(markdown: string): void;
  onFocus?(): void;
  onBlur?(): void;
}

interface Notices {
  failed: string[];
  checkFailed: boolean;
  unavailable: boolean;
  cannotInsert: boolean;
}
const NO_NOTICES: Notices = { failed: [], checkFailed: false, unavailable: false, cannotInsert: false };

const FIELD_ATTRIBUTES = {
  spellcheck: "false",
  autocorrect: "off",
  autocapitalize: "off",
  autocomplete: "off",
  "data-1p-ignore": "true",
  "data-lpignore": "true",
  "data-bwignore": "true",
  "data-form-type": "other",
};

const uploadKey = new PluginKey<DecorationSet>("dvz-upload-placeholder");

// Widgets that mark where running imports will insert.
function uploadPlaceholders() {
  return new Plugin<DecorationSet>({
    key: uploadKey,
    state: {
      init: () => DecorationSet.empty,
      apply(tr, set) {
        let next = set.map(tr.mapping, tr.doc);
        const meta = tr.getMeta(uploadKey) as { add?: { id: number; pos: number }; remove?: number } | undefined;
        if (meta?.add) {
          const widget = document.createElement("span");
          widget.className = "dvz-import-placeholder";
          widget.textContent = t("memory.editor.importing");
          next = next.add(tr.doc, [Decoration.widget(meta.add.pos, widget, { id: meta.add.id })]);
        }
        if (meta?.remove !== undefined) next = next.remove(next.find(undefined, undefined, (spec) => spec["id"] === meta.remove));
        return next;
      },
    },
    props: { decorations: (state) => uploadKey.getState(state) },
  });
}

const missingKey = new PluginKey<Set<string>>("dvz-missing-links");

// "Could not find …" under each link whose managed file is gone.
function missingLinkNotices() {
  return new Plugin<Set<string>>({
    key: missingKey,
    state: {
      init: () => new Set(),
      apply(tr, set) {
        const href = tr.getMeta(missingKey) as string | undefined;
        return href ? new Set([...set, href]) : set;
      },
    },
    props: {
      decorations(state) {
        const missing = missingKey.getState(state);
        if (!missing?.size) return null;
        const widgets: Decoration[] = [];
        state.doc.descendants((node, pos, parent, index) => {
          const link = node.marks.find((m) => m.type.name === "link" && missing.has(String(m.attrs["href"] ?? "").trim()));
          if (!link) return;
          const next = parent && index + 1 < parent.childCount ? parent.child(index + 1) : null;
          if (next && next.marks.some((m) => m.eq(link))) return;
          const href = String(link.attrs["href"] ?? "").trim();
          widgets.push(Decoration.widget(pos + node.nodeSize, () => {
            const box = document.createElement("span");
            box.className = "dvz-missing-notice";
            box.dataset["testid"] = "editor-missing-link";
            box.textContent = t("memory.editor.notFound", { name: displayName(href, "") });
            return box;
          }, { side: 1, key: `missing:${href}:${pos}` }));
        });
        return DecorationSet.create(state.doc, widgets);
      },
    },
  });
}

function placeholderPlugin(text: () => string) {
  return new Plugin({
    props: {
      decorations(state) {
        const doc = state.doc;
        const only = doc.childCount === 1 ? doc.firstChild : null;
        const empty = doc.textContent === "" && (doc.childCount === 0 || (only !== null && only.isTextblock && only.childCount === 0));
        if (!empty || !only) return null;
        return DecorationSet.create(doc, [Decoration.node(0, only.nodeSize, { class: "dvz-empty", "data-placeholder": text() })]);
      },
    },
  });
}

// Links never open from inside the editor.
// Icons of the link tooltip (the kit sanitises them before drawing).
const LINK_ICON = '<svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true"><path d="M5.5 8.5l3-3M6 3.5l1-1a2.5 2.5 0 0 1 3.5 3.5l-1 1M8 10.5l-1 1A2.5 2.5 0 0 1 3.5 8l1-1" fill="none" stroke="currentColor" stroke-width="1.3"/></svg>';
const EDIT_ICON = '<svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true"><path d="M2 12l.6-2.6L9.5 2.5l2 2-6.9 6.9z" fill="none" stroke="currentColor" stroke-width="1.3"/></svg>';
const REMOVE_ICON = '<svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true"><path d="M3 3l8 8M11 3l-8 8" fill="none" stroke="currentColor" stroke-width="1.3"/></svg>';

// Links drawn outside the document (the link tooltip's preview) never open either.
function swallowTooltipLinks(root: HTMLElement): () => void {
  const swallow = (event: Event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest("a")) event.preventDefault();
  };
  const middle = (event: MouseEvent) => event.button === 1 && swallow(event);
  root.addEventListener("click", swallow, true);
  root.addEventListener("auxclick", swallow, true);
  root.addEventListener("contextmenu", swallow, true);
  root.addEventListener("mousedown", middle, true);
  return () => {
    root.removeEventListener("click", swallow, true);
    root.removeEventListener("auxclick", swallow, true);
    root.removeEventListener("contextmenu", swallow, true);
    root.removeEventListener("mousedown", middle, true);
  };
}

function swallowLinks() {
  const swallow = (_view: EditorView, event: Event) => {
    const target = event.target as HTMLElement | null;
    if (target?.closest?.("a")) {
      event.preventDefault();
      return true;
    }
    return false;
  };
  return new Plugin({ props: { handleDOMEvents: { click: swallow, auxclick: swallow, contextmenu: swallow, mousedown: (view, event) => ((event as MouseEvent).button === 1 ? swallow(view, event) : false) } } });
}

interface Hooks {
  checkFailed(): void;
}

// Image node view of knowledge mode.
function imageView(hooks: Hooks) {
  return (node: PmNode) => {
    const dom = document.createElement("span");
    dom.className = "dvz-image";
    let drawing = 0;
    let current = node;
    const draw = () => {
      const seq = ++drawing;
      const src = String(current.attrs["src"] ?? "");
      const alt = String(current.attrs["alt"] ?? "");
      const name = displayName(src, alt);
      const show = (state: "loading" | "ready" | "file" | "missing", url?: string) => {
        if (seq !== drawing) return;
        dom.replaceChildren();
        dom.dataset["state"] = state;
        if (state === "ready" && url) {
          const img = document.createElement("img");
          img.alt = alt;
          img.src = url;
          img.onerror = () => show("file");
          dom.append(img);
          return;
        }
        const token = document.createElement("code");
        token.className = "dvz-file-token";
        token.textContent = `[${name}]`;
        dom.append(token);
        if (state === "missing") {
          const box = document.createElement("span");
          box.className = "dvz-missing-notice";
          box.textContent = t("memory.editor.notFound", { name });
          dom.append(box);
        }
      };
      const kind = sourceKind(src);
      if (kind === "remote") return show("ready", src.trim());
      if (kind !== "managed") return show("file");
      show("loading");
      const assetPath = src.trim();
      void invoke<unknown>("get_knowledge_asset_preview_data_url", { assetPath })
        .then((url) => {
          if (typeof url === "string" && url.startsWith("data:image/")) return show("ready", url);
          throw new Error("no preview");
        })
        .catch(() =>
          invoke<unknown>("knowledge_asset_exists", { assetPath }).then(
            (exists) => show(exists === true ? "file" : "missing"),
            (error) => {
              console.error("[KnowledgeMarkdownEditor] attachment existence check failed", errorText(error));
              if (seq !== drawing) return;
              show("file");
              hooks.checkFailed();
            },
          ),
        );
    };
    draw();
    return {
      dom,
      update(next: PmNode) {
        if (next.type !== current.type) return false;
        const changed = ["src", "alt", "title"].some((k) => next.attrs[k] !== current.attrs[k]);
        current = next;
        if (changed) draw();
        return true;
      },
      selectNode() {
        dom.classList.add("selected");
      },
      deselectNode() {
        dom.classList.remove("selected");
      },
      destroy() {
        drawing++;
      },
      ignoreMutation: () => true,
    };
  };
}

// Whether the document holds an attachment reference that cannot be shown.
function hasUnavailable(doc: PmNode): boolean {
  let found = false;
  doc.descendants((node) => {
    if (found) return false;
    if (node.type.name === "image") {
      const kind = sourceKind(String(node.attrs["src"] ?? ""));
      if (kind === "ephemeral" || kind === "unsupported") found = true;
    }
    for (const mark of node.marks) if (mark.type.name === "link" && linkClass(String(mark.attrs["href"] ?? "")) === "unsafe") found = true;
    return !found;
  });
  return found;
}

function managedLinks(doc: PmNode): string[] {
  const out = new Set<string>();
  doc.descendants((node) => {
    for (const mark of node.marks) {
      const href = String(mark.attrs["href"] ?? "");
      if (mark.type.name === "link" && linkClass(href) === "managed") out.add(href.trim());
    }
  });
  return [...out];
}

// The document's Markdown as `source` wrote it, but for the blocks changed
// since `first` (see keptSource.ts), which are written as typed (see
// typedMarkdown.ts). The source's blocks are mapped once, after the editor
// has opened or at the first write, whichever comes first.
interface KeptWriter {
  markdown(doc: PmNode): string;
  prepare(): void;
}

const blankLine = (node: PmNode) => node.type.name === "paragraph" && node.content.size === 0;

function keptWriter(ctx: Ctx, source: string, first: PmNode): KeptWriter {
  const serialiser = ctx.get(serializerCtx);
  const serialise = (nodes: readonly PmNode[]) => serialiser(first.type.create(null, nodes));
  const parse = ctx.get(parserCtx);
  // A block is the same when it writes the same Markdown: the editor changes
  // what Markdown does not hold (a heading's id) in blocks nobody touched.
  const written = new WeakMap<PmNode, string>();
  const markdownOf = (node: PmNode) => {
    let text = written.get(node);
    if (text === undefined) written.set(node, (text = serialise([node]).replace(/\n+$/, "")));
    return text;
  };
  const same = (a: PmNode, b: PmNode) => a === b || a.eq(b) || (a.type === b.type && markdownOf(a) === markdownOf(b));
  let kept: KeptSource<PmNode> | null | undefined;
  let context = { text: "", blocks: 0 };
  const prepare = () => {
    if (kept !== undefined) return kept;
    const tree = ctx.get(remarkCtx).parse(source);
    context = definitionsOf(source, tree) ?? context;
    kept = sourceBlocks(source, tree, first, parse, same);
    return kept;
  };
  // Typed text reads back as the blocks it was written from, with the
  // source's definitions, where an address may read as its link.
  const reads = (markdown: string, nodes: readonly PmNode[]) => {
    const doc = parse(context.text ? `${markdown}\n\n${context.text}` : markdown);
    if (doc.childCount !== nodes.length + context.blocks) return false;
    return nodes.every((node, i) => same(withoutAddressLinks(doc.child(i)), withoutAddressLinks(node)));
  };
  const writer = { same, blank: blankLine, write: (nodes: readonly PmNode[]) => writeTyped(nodes, { serialise, blank: blankLine, reads }) };
  return {
    prepare: () => void prepare(),
    markdown(doc) {
      const children: PmNode[] = [];
      doc.forEach((child) => children.push(child));
      const map = prepare();
      if (map !== null) return keptMarkdown(map, withoutNewEmptyEnd(map, children), writer);
      // A source that does not map block for block is written anew.
      const none: KeptSource<PmNode> = { source: "", blocks: [], extras: [] };
      return `${keptMarkdown(none, withoutNewEmptyEnd(none, children), writer)}\n`;
    },
  };
}

export default function KnowledgeMarkdownEditor(props: KnowledgeMarkdownEditorProps) {
  const root = useRef<HTMLDivElement | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const [ready, setReady] = useState(false);
  const [notices, setNotices] = useState<Notices>(NO_NOTICES);
  const [focused, setFocused] = useState(false);
  const hintId = useId();
  const mode = props.assetMode ?? "disabled";

  useEffect(() => {
    const host = root.current;
    if (!host) return;
    let disposed = false;
    let editor: Editor | null = null;
    const unswallow = swallowTooltipLinks(host);
    const knowledge = mode === "knowledge";
    const coordinator = knowledge ? new UploadCoordinator((cmd, args) => invoke(cmd, args)) : null;
    const checkedLinks = new Map<string, boolean | null>();
    setNotices(NO_NOTICES);
    setReady(false);
    const update = (patch: Partial<Notices>) => {
      if (!disposed) setNotices((n) => ({ ...n, ...patch }));
    };
    const hooks: Hooks = { checkFailed: () => update({ checkFailed: true }) };
    let batchIds = 0;

    const scan = (doc: PmNode) => {
      if (!knowledge) return;
      update({ unavailable: hasUnavailable(doc) });
      for (const href of managedLinks(doc)) {
        if (checkedLinks.has(href)) continue;
        checkedLinks.set(href, null);
        invoke<unknown>("knowledge_asset_exists", { assetPath: href }).then(
          (exists) => {
            checkedLinks.set(href, exists === true);
            const view = editor?.ctx.get(editorViewCtx);
            if (exists !== true && !disposed && view) view.dispatch(view.state.tr.setMeta(missingKey, href));
          },
          (error) => {
            console.error("[KnowledgeMarkdownEditor] attachment existence check failed", errorText(error));
            hooks.checkFailed();
          },
        );
      }
    };

    const importFiles = (view: EditorView, files: File[], pos: number, source: "paste" | "drop") => {
      const schema = view.state.schema;
      if (!schema.nodes["image"] || !schema.marks["link"]) {
        update({ cannotInsert: true });
        return;
      }
      const id = ++batchIds;
      update({ failed: [] });
      view.dispatch(view.state.tr.setMeta(uploadKey, { add: { id, pos } }));
      void (async () => {
        const done: CommittedAsset[] = [];
        for (const file of files) {
          if (coordinator!.isClosed) return;
          try {
            done.push(await coordinator!.upload(file, source));
          } catch (error) {
            if (coordinator!.isClosed) return;
            console.error("[KnowledgeMarkdownEditor] attachment import failed", errorText(error));
            setNotices((n) => ({ ...n, failed: n.failed.includes(file.name) ? n.failed : [...n.failed, file.name] }));
          }
        }
        if (disposed || coordinator!.isClosed) return;
        const set = uploadKey.getState(view.state);
        const found = set?.find(undefined, undefined, (spec) => spec["id"] === id)[0];
        const at = found ? found.from : Math.min(pos, view.state.doc.content.size);
        const parts: PmNode[] = [];
        done.forEach((asset, i) => {
          if (i > 0) parts.push(schema.text(" "));
          const image = asset.kind === "image" || asset.mimeType.startsWith("image/");
          parts.push(image ? schema.nodes["image"]!.create({ src: asset.relativePath, alt: asset.displayName, title: "" }) : schema.text(asset.displayName, [schema.marks["link"]!.create({ href: asset.relativePath })]));
        });
        let tr = view.state.tr.setMeta(uploadKey, { remove: id });
        if (parts.length) tr = tr.insert(at, Fragment.from(parts));
        view.dispatch(tr);
      })();
    };

    // The text the document is read from, kept to write its untouched blocks back.
    const source = latest.current.initialValue;
    let prepareKept: (() => void) | null = null;
    let preparing: number | null = null;
    const filesOf = (list: FileList | null | undefined) => (list ? [...list] : []);
    let pastingClean = false;
    // Tab indents; Escape, then Tab (or Shift+Tab) moves the focus on.
    let leaving = false;

    void Editor.make()
      .config((ctx) => {
        ctx.set(rootCtx, host);
        ctx.set(defaultValueCtx, source);
        // Lists are written back with the document's own bullet character;
        // changed text is written as typed.
        ctx.update(remarkStringifyOptionsCtx, (prev) => ({ ...prev, bullet: bulletOf(source), handlers: { ...prev.handlers, ...typedHandlers(prev.handlers!["text"]!) } }));
        ctx.update(editorViewOptionsCtx, (prev) => ({
          ...prev,
          attributes: { ...FIELD_ATTRIBUTES, class: "dvz-editor-area", "aria-label": latest.current.ariaLabel ?? latest.current.placeholder ?? t("memory.editor.placeholder"), "aria-describedby": hintId },
          transformPastedHTML: (html: string) => DOMPurify.sanitize(html),
          handlePaste: (view: EditorView, event: ClipboardEvent) => {
            const files = filesOf(event.clipboardData?.files);
            const html = event.clipboardData?.getData("text/html") ?? "";
            if (files.length && knowledge) {
              event.preventDefault();
              importFiles(view, files, view.state.selection.from, "paste");
              return true;
            }
            // Disabled mode takes files that come without HTML and inserts nothing.
            if (files.length && !html) return true;
            if (!html || pastingClean) return false;
            // Pasted HTML is cleaned before any part of the kit reads it; the
            // cleaned text is pasted without the original clipboard.
            event.preventDefault();
            pastingClean = true;
            try {
              view.pasteHTML(DOMPurify.sanitize(html));
            } finally {
              pastingClean = false;
            }
            return true;
          },
          handleDrop: (view: EditorView, event: DragEvent) => {
            const files = filesOf(event.dataTransfer?.files);
            if (!files.length) return false;
            event.preventDefault();
            if (!knowledge) return true;
            const at = view.posAtCoords({ left: event.clientX, top: event.clientY });
            importFiles(view, files, at ? at.pos : view.state.selection.from, "drop");
            return true;
          },
          handleDOMEvents: {
            // Returning true leaves the key to the browser: the editor's own
            // keys (Tab's indent among them) do not see it.
            keydown: (_view: EditorView, event: KeyboardEvent) => {
              if (event.key === "Escape") {
                leaving = true;
                return false;
              }
              if (event.key === "Tab" && leaving && !event.ctrlKey && !event.altKey && !event.metaKey) {
                leaving = false;
                return true;
              }
              if (!["Shift", "Control", "Alt", "Meta"].includes(event.key)) leaving = false;
              return false;
            },
            focus: () => {
              leaving = false;
              setFocused(true);
              latest.current.onFocus?.();
              return false;
            },
            blur: () => {
              leaving = false;
              setFocused(false);
              latest.current.onBlur?.();
              return false;
            },
          },
        }));
      })
      .config(configureLinkTooltip)
      .config((ctx) => {
        ctx.update(linkTooltipConfig.key, (prev) => ({
          ...prev,
          linkIcon: LINK_ICON,
          editButton: EDIT_ICON,
          removeButton: REMOVE_ICON,
          confirmButton: t("memory.editor.link.confirm"),
          inputPlaceholder: t("memory.editor.link.placeholder"),
        }));
      })
      .use(commonmark)
      .use(gfm)
      .use(linkTooltipPlugin)
      .use(history)
      .use(clipboard)
      .use(indent)
      .use(trailing)
      .use(cursor)
      .use($prose(() => placeholderPlugin(() => latest.current.placeholder ?? t("memory.editor.placeholder"))))
      .use($prose(() => swallowLinks()))
      .use($prose(() => addressLinks()))
      .use($prose(() => uploadPlaceholders()))
      .use(knowledge ? [$prose(() => missingLinkNotices())] : [])
      .use(
        $prose((ctx) => new Plugin({
          view: (first) => {
            const kept = keptWriter(ctx, source, first.state.doc);
            prepareKept = kept.prepare;
            return {
              update: (view, prev) => {
                if (prev.doc.eq(view.state.doc)) return;
                scan(view.state.doc);
                if (!disposed) latest.current.onChange?.(kept.markdown(view.state.doc));
              },
            };
          },
        })),
      )
      .use(knowledge ? [$view(imageSchema.node, () => imageView(hooks))] : [])
      .create()
      .then((made) => {
        if (disposed) {
          void made.destroy();
          return;
        }
        editor = made;
        const view = made.ctx.get(editorViewCtx);
        scan(view.state.doc);
        setReady(true);
        latest.current.onEditorReady?.(view);
        preparing = window.setTimeout(() => prepareKept?.(), 0);
      });
    return () => {
      disposed = true;
      if (preparing !== null) window.clearTimeout(preparing);
      unswallow();
      coordinator?.close();
      void editor?.destroy();
      host.replaceChildren();
    };
    // Rebuilt only for a new document key or mode.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.editorKey, mode]);

  return (
    <div className={`dvz-editor${ready ? "" : " loading"}${props.className ? ` ${props.className}` : ""}`} data-testid="markdown-editor" data-ready={ready ? "true" : "false"}>
      <div ref={root} className="dvz-editor-root" />
      <div id={hintId} className={`dvz-leave-hint${focused ? " shown" : ""}`} data-testid="editor-leave-hint">{t("memory.editor.leaveHint")}</div>
      {notices.unavailable ? <div className="dvz-notice" data-testid="editor-unavailable">{t("memory.editor.unavailableReference")}</div> : null}
      {notices.checkFailed ? <div className="dvz-notice" data-testid="editor-check-failed">{t("memory.editor.checkFailed")}</div> : null}
      {notices.failed.map((name) => <div key={name} className="dvz-notice error" data-testid="editor-import-failed">{t("memory.editor.importFailed", { name })}</div>)}
      {notices.cannotInsert ? <div className="dvz-notice error">{t("memory.editor.cannotInsert")}</div> : null}
    </div>
  );
}
