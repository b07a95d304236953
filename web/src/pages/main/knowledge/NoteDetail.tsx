import { useCallback, useEffect, useRef, useState } from "react";
import { useArmedConfirm } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { errorText, folderHeld, invoke } from "../../../runtime/ipc";
import { MarkdownField } from "../editor/MarkdownField";
import type { NoteSummary } from "../library/notes";
import { nameWidthEm } from "../skills/logic";
import { noteNameInvalid } from "./dictionary";
import { openFolder } from "../shell/openFolder";

interface Draft {
  name: string;
  usage: string;
  content: string;
}
// An empty title stands for `untitled`: the title a new note was made with,
// shown as the field's placeholder so that typing never adds to it.
const normaliseAs = (untitled: string) => (d: Draft): Draft => ({ name: d.name.trim() || untitled, usage: d.usage.trim(), content: d.content.replace(/\s+$/, "") });
const sameAs = (untitled: string) => (a: Draft, b: Draft) => {
  const normalise = normaliseAs(untitled);
  const x = normalise(a);
  const y = normalise(b);
  return x.name === y.name && x.usage === y.usage && x.content === y.content;
};

interface NoteDocument {
  meta?: NoteSummary;
  content?: string;
  revision?: string;
}

export interface NoteDetailProps {
  note: NoteSummary;
  reloadCounter: number;
  focusTitle: boolean;
  onTitleFocused(): void;
  registerLeave(check: (() => Promise<boolean>) | null): void;
  onSaved(oldId: string, meta: { id: string; title: string }): void;
  onDeleted(id: string): void;
  onBack(): void;
  toast(message: string): void;
  modelNotice: React.ReactNode;
  // The write-history button, given whether a save is running.
  historyButton?: ((saving: boolean) => React.ReactNode) | null;
}

const FIELD = { spellCheck: false, autoCorrect: "off", autoCapitalize: "off", autoComplete: "off" } as const;
export const CONFLICT = "MEMORY_REVISION_CONFLICT";
// While another program holds the data folder, a refused save is tried
// again this often, until it goes through.
export const HELD_RETRY_MS = 2000;

export function NoteDetail(props: NoteDetailProps) {
  // A note opened to be named keeps its made-up title as the placeholder.
  const untitled = useRef(props.focusTitle ? props.note.title : t("library.untitled")).current;
  const normalise = normaliseAs(untitled);
  const same = sameAs(untitled);
  const shownName = (title: string) => (title === untitled ? "" : title);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [draft, setDraftState] = useState<Draft>({ name: shownName(props.note.title), usage: props.note.description ?? "", content: "" });
  const [editorKey, setEditorKey] = useState(`${props.note.id}:initial`);
  const [initial, setInitial] = useState("");
  const [tag, setTag] = useState<"idle" | "saving" | "saved">("idle");
  const [conflict, setConflict] = useState<string | null>(null);
  const [titleError, setTitleError] = useState<string | null>(null);
  // A save refused because another program holds the data folder: the draft
  // stays, and is saved once the folder is free.
  const [held, setHeld] = useState(false);
  const [role, setRole] = useState(props.note.always_load_role ?? null);
  const draftRef = useRef(draft);
  const savedRef = useRef<Draft | null>(null);
  const revisionRef = useRef<string | null>(null);
  const idRef = useRef<string | null>(null);
  const conflictRef = useRef(false);
  const loadingRef = useRef(true);
  const running = useRef<Promise<boolean> | null>(null);
  const flushing = useRef<Promise<boolean> | null>(null);
  const deleted = useRef(false);
  const titleRef = useRef<HTMLInputElement | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;

  const setDraft = (update: (d: Draft) => Draft) => {
    const next = update(draftRef.current);
    draftRef.current = next;
    setDraftState(next);
    setTag("idle");
  };

  // Loading, unless the same note is loaded and has unsaved edits.
  useEffect(() => {
    const id = props.note.id;
    if (idRef.current === id && savedRef.current && !same(draftRef.current, savedRef.current)) return;
    let stale = false;
    loadingRef.current = true;
    setLoading(true);
    setLoadError(null);
    invoke<NoteDocument>("get_note", { id }).then(
      (doc) => {
        if (stale) return;
        const meta = doc?.meta ?? props.note;
        const loaded: Draft = { name: shownName(meta.title ?? ""), usage: meta.description ?? "", content: doc?.content ?? "" };
        idRef.current = meta.id ?? id;
        revisionRef.current = typeof doc?.revision === "string" ? doc.revision : null;
        savedRef.current = normalise(loaded);
        draftRef.current = loaded;
        conflictRef.current = false;
        setConflict(null);
        setRole(meta.always_load_role ?? props.note.always_load_role ?? null);
        setDraftState(loaded);
        setInitial(loaded.content);
        setEditorKey(`${idRef.current}:${revisionRef.current ?? ""}`);
        loadingRef.current = false;
        setLoading(false);
      },
      (e) => {
        if (stale) return;
        loadingRef.current = false;
        setLoading(false);
        setLoadError(errorText(e));
      },
    );
    return () => {
      stale = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.note.id, props.reloadCounter]);

  useEffect(() => {
    if (!props.focusTitle || loading) return;
    titleRef.current?.focus();
    titleRef.current?.select();
    props.onTitleFocused();
  }, [props.focusTitle, loading, props]);

  const save = useCallback((): Promise<boolean> => {
    if (running.current) return running.current;
    const sent = normalise(draftRef.current);
    const oldId = idRef.current!;
    setTag("saving");
    const attempt = (async () => {
      try {
        const result = await invoke<{ meta?: { id?: string; title?: string }; id?: string; revision?: string }>("save_knowledge_note_snapshot", {
          id: oldId,
          title: sent.name,
          content: sent.content,
          description: sent.usage || null,
          expectedRevision: revisionRef.current,
        });
        const newId = result?.meta?.id ?? result?.id ?? oldId;
        idRef.current = newId;
        if (typeof result?.revision === "string") revisionRef.current = result.revision;
        savedRef.current = sent;
        setTitleError(null);
        setHeld(false);
        setTag("saved");
        propsRef.current.onSaved(oldId, { id: newId, title: result?.meta?.title ?? sent.name });
        return true;
      } catch (e) {
        const text = errorText(e);
        setTag("idle");
        if (text.includes(CONFLICT)) {
          conflictRef.current = true;
          setConflict(t("memory.note.conflict"));
          setHeld(false);
        } else if (folderHeld(e)) {
          setHeld(true);
        } else if (/Cannot|exists|rename/.test(text)) {
          setTitleError(text);
        } else {
          window.alert(t("memory.note.saveFailed", { message: text }));
        }
        return false;
      } finally {
        running.current = null;
      }
    })();
    running.current = attempt;
    return attempt;
  }, []);

  const flush = useCallback((): Promise<boolean> => {
    if (flushing.current) return flushing.current;
    const run = (async () => {
      for (;;) {
        if (running.current) await running.current;
        if (savedRef.current && same(draftRef.current, savedRef.current)) return true;
        if (loadingRef.current || !idRef.current || !revisionRef.current || conflictRef.current || noteNameInvalid(draftRef.current.name)) return false;
        if (!(await save())) return false;
      }
    })();
    flushing.current = run;
    void run.finally(() => {
      flushing.current = null;
    });
    return run;
  }, [save]);

  const differs = () => savedRef.current !== null && !same(draftRef.current, savedRef.current);

  // The leave check: a flush when the draft differs; after a conflict the
  // draft goes to the clipboard and the note may be left.
  const leave = useCallback(async (): Promise<boolean> => {
    if (!differs()) return true;
    if (conflictRef.current) {
      const d = normalise(draftRef.current);
      await navigator.clipboard.writeText(d.content).catch((e) => console.error("[KnowledgeDetail] copy failed:", errorText(e)));
      propsRef.current.toast(t("memory.note.draftCopied"));
      savedRef.current = normalise(draftRef.current);
      return true;
    }
    return flush();
  }, [flush]);

  useEffect(() => {
    props.registerLeave(leave);
    return () => props.registerLeave(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [leave]);

  // Saved 800 ms after the last edit.
  useEffect(() => {
    if (loading) return;
    const timer = window.setTimeout(() => {
      if (running.current || flushing.current || !revisionRef.current || conflictRef.current || noteNameInvalid(draftRef.current.name) || !differs()) return;
      void save();
    }, 800);
    return () => window.clearTimeout(timer);
  }, [draft, loading, save]);

  // Tried again while the folder stays held (each try is answered at once).
  useEffect(() => {
    if (!held) return;
    const timer = window.setInterval(() => {
      if (running.current || flushing.current) return;
      if (!differs()) {
        setHeld(false);
        return;
      }
      if (!revisionRef.current || conflictRef.current || noteNameInvalid(draftRef.current.name)) return;
      void save();
    }, HELD_RETRY_MS);
    return () => window.clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [held, save]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
        e.preventDefault();
        void flush();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [flush]);
  useEffect(
    () => () => {
      if (!deleted.current && differs() && !conflictRef.current) void flush();
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const removal = useArmedConfirm(() => void remove());
  const remove = async () => {
    try {
      await invoke("delete_note", { id: idRef.current ?? props.note.id });
      deleted.current = true;
      props.onDeleted(idRef.current ?? props.note.id);
    } catch (e) {
      window.alert(t("memory.note.deleteFailed", { message: errorText(e) }));
      removal.disarm();
    }
  };

  const back = async () => {
    if (await leave()) props.onBack();
  };

  const builtIn = role === "about_me" || role === "business_faq";
  const invalid = noteNameInvalid(draft.name);
  const title = role === "business_faq" ? "FAQ" : draft.name;
  return (
    <div className="note-detail" data-testid="note-detail">
      <div className="note-top">
        <button type="button" className="icon-button" aria-label={t("common.back")} data-testid="note-back" onClick={() => void back()}>←</button>
        {builtIn ? (
          <h1 className="note-title-fixed" data-testid="note-title-fixed">{title}</h1>
        ) : (
          <input
            ref={titleRef}
            className="note-title"
            data-testid="note-title"
            value={draft.name}
            maxLength={100}
            placeholder={untitled}
            aria-label={t("memory.note.namePlaceholder")}
            style={{ width: `${nameWidthEm(draft.name || untitled)}em` }}
            {...FIELD}
            onKeyDown={(e) => e.key === "Enter" && e.currentTarget.blur()}
            onChange={(e) => setDraft((d) => ({ ...d, name: e.target.value }))}
          />
        )}
      </div>
      <div className="note-messages">
        {invalid ? <div className="note-error" data-testid="note-name-error">{t("memory.note.nameInvalid")}</div> : null}
        {titleError ? <div className="note-error" data-testid="note-title-error">{titleError}</div> : null}
        {held ? <div className="note-error" data-testid="note-folder-held">{t("memory.note.folderHeld", { name: t("app.name") })}</div> : null}
      </div>
      {loading ? (
        <p className="muted">{t("memory.loading")}</p>
      ) : loadError !== null ? (
        <p className="note-error">{t("memory.note.loadFailed", { message: loadError })}</p>
      ) : (
        <>
          {builtIn ? (
            <p className="note-explanation">{t(role === "about_me" ? "library.aboutMeExcerpt" : "library.faqExcerpt")}</p>
          ) : (
            <textarea
              className="note-usage"
              data-testid="note-usage"
              rows={1}
              value={draft.usage}
              placeholder={t("memory.note.usagePlaceholder")}
              {...FIELD}
              onChange={(e) => {
                e.currentTarget.style.height = "auto";
                e.currentTarget.style.height = `${e.currentTarget.scrollHeight}px`;
                setDraft((d) => ({ ...d, usage: e.target.value }));
              }}
            />
          )}
          {[...draft.usage].length > 300 ? <div className="note-counter over">{`${[...draft.usage].length} / 300`}</div> : null}
          <MarkdownField
            editorKey={editorKey}
            initialValue={initial}
            assetMode="knowledge"
            className="note-body"
            placeholder={t("memory.editor.placeholder")}
            onChange={(md) => setDraft((d) => ({ ...d, content: md }))}
            onBlur={() => void flush()}
          />
          {[...draft.content].length > 20000 ? <div className="note-counter over">{`${[...draft.content].length} / 20000`}</div> : null}
        </>
      )}
      {/* Drawn under the title, but after the fields in the focus order: Tab
          from the title goes on to the description, never to Configure. */}
      {props.modelNotice ? <div className="note-notice">{props.modelNotice}</div> : null}
      {/* Drawn at the top right, but last in the focus order: Tab from the
          title goes on to the description and the body, never to Delete. */}
      <div className="note-actions" data-testid="note-actions">
        <span className={`note-tag${conflict ? " conflict" : ""}`} data-testid="note-tag">{conflict ?? (tag === "saving" ? t("common.saving") : tag === "saved" ? t("common.saved") : "")}</span>
        {props.historyButton?.(tag === "saving")}
        {!builtIn ? (
          <button type="button" className={removal.armed ? "armed" : undefined} data-testid="note-delete" {...removal.buttonProps}>{removal.armed ? t("memory.note.confirmDelete") : t("common.delete")}</button>
        ) : null}
        <button type="button" onClick={() => void openFolder("open_memory_dir", { target: "knowledge" }, props.toast)}>{t("common.openDirectory")}</button>
      </div>
    </div>
  );
}
