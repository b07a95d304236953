// The knowledge page: style, dictionary and single notes, opened by the
// library and the sidebar through navigation messages.
import { useCallback, useEffect, useRef, useState } from "react";
import { t } from "../../../runtime/i18n";
import { FEATURES } from "../../../runtime/flavour";
import { errorText, folderHeld, invoke } from "../../../runtime/ipc";
import { useEvent } from "../../../runtime/useEvent";
import type { Settings } from "../../../runtime/ThemeProvider";
import { useNoteList, type NoteSummary } from "../library/notes";
import { modelUsable, obj } from "../models/rules";
import { listenMemoryNavigation, MEMORY_NOTE_RENAMED, MEMORY_STATE, type MemoryNavigation } from "../shell/memoryNav";
import type { PageProps } from "../shell/types";
import { applyChange, localDate, type Change } from "./dictionary";
import { DictionaryView } from "./DictionaryView";
import { historyArgs, historyRecords, type HistoryRecord } from "./history";
import { NoteDetail } from "./NoteDetail";
import { StyleView } from "./StyleView";
import { HistoryButton, WriteHistoryDialog } from "./WriteHistory";
import "./knowledge.css";
import { openFolder } from "../shell/openFolder";

type View = "me" | "dict" | "topics";
interface Slot {
  text: string;
  revision: string;
}

export function modelReady(settings: Settings, role: "correction" | "input_assistant"): boolean {
  const provider = obj(obj(settings["ai"])[role])["provider"];
  return typeof provider === "string" && provider !== "" && provider !== "none" && modelUsable(settings, provider);
}

function ModelNotice(props: { title: string; subtitle: string; onConfigure(): void }) {
  return (
    <div className="model-warning" data-testid="knowledge-model-warning">
      <div>
        <strong>{props.title}</strong>
        <span>{props.subtitle}</span>
      </div>
      <button type="button" onClick={props.onConfigure}>{t("skill.configure")}</button>
    </div>
  );
}

const log = (what: string) => (e: unknown) => console.error(`[MemoryCenter] ${what}:`, errorText(e));

export default function KnowledgePage(props: PageProps) {
  const { toast } = props;
  const [view, setView] = useState<View>("me");
  const [note, setNote] = useState<NoteSummary | null>(null);
  const [reload, setReload] = useState(0);
  const [focusTitle, setFocusTitle] = useState(false);
  const [style, setStyle] = useState<Slot | null>(null);
  const [dict, setDict] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [scrolled, setScrolled] = useState(false);
  const [history, setHistory] = useState<HistoryRecord[] | null>(null);
  const [historyOpen, setHistoryOpen] = useState(false);
  const { notes, loaded, reload: reloadList } = useNoteList("MemoryCenter");
  const notesRef = useRef(notes);
  notesRef.current = notes;
  const state = useRef({ view, note });
  state.current = { view, note };
  const leaveCheck = useRef<(() => Promise<boolean>) | null>(null);
  // Whether the page has been on screen: it is mounted hidden with the
  // shell, and the style's editor is built when it is first shown.
  const [shown, setShown] = useState(props.visible);
  useEffect(() => {
    if (props.visible) setShown(true);
  }, [props.visible]);
  const scroller = useRef<HTMLDivElement | null>(null);

  const announce = useCallback(() => {
    window.dispatchEvent(new CustomEvent(MEMORY_STATE, { detail: { view: state.current.view, itemId: state.current.note?.id ?? null } }));
  }, []);
  useEffect(() => {
    announce();
    scroller.current?.scrollTo?.({ top: 0 });
  }, [view, note?.id, announce]);

  const loadStyle = useCallback(async () => {
    try {
      const doc = await invoke<{ content?: string; revision?: string }>("get_note", { id: "style" });
      setStyle({ text: (doc?.content ?? "").replace(/\r\n/g, "\n").trim(), revision: String(doc?.revision ?? "") });
    } catch (e) {
      log("style load failed")(e);
    }
  }, []);
  const loadDict = useCallback(async () => {
    try {
      const doc = await invoke<{ content?: string }>("get_note", { id: "dictionary" });
      setDict(doc?.content ?? "");
    } catch (e) {
      log("dictionary load failed")(e);
    }
  }, []);
  // The records of the view shown; an answer for an earlier view is ignored.
  const historySeq = useRef(0);
  const loadHistory = useCallback(() => {
    const mine = ++historySeq.current;
    const { view: v, note: n } = state.current;
    invoke<unknown>("list_memory_learning_history", historyArgs(v, n?.id ?? null)).then(
      (value) => mine === historySeq.current && setHistory(historyRecords(value)),
      (e) => {
        log("history load failed")(e);
        if (mine === historySeq.current) setHistory([]);
      },
    );
  }, []);
  useEffect(() => {
    historySeq.current++;
    setHistory(null);
    setHistoryOpen(false);
  }, [view, note?.id]);
  const openHistory = () => {
    setHistoryOpen(true);
    loadHistory();
  };

  useEffect(() => {
    void loadStyle();
    void loadDict();
  }, [loadStyle, loadDict]);
  useEvent("memory-changed", () => {
    void loadStyle();
    void loadDict();
    loadHistory();
  });
  useEffect(() => {
    const refresh = () => {
      if (document.visibilityState === "hidden") return;
      void reloadList();
      if (state.current.view === "me") void loadStyle();
      if (state.current.view === "dict") void loadDict();
      loadHistory();
    };
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", refresh);
    };
  }, [reloadList, loadStyle, loadDict, loadHistory]);

  useEvent("veziz-avovaz-updated", () => {
    void invoke<Settings>("get_config").then((loaded) => props.setSettings((current) => ({ ...current, ...(loaded ?? {}) })), log("settings refresh failed"));
  });

  const closeToLibrary = useCallback(() => {
    setNote(null);
    setView("me");
    props.navigate("library");
  }, [props]);

  // Navigation requests: only the latest runs, after the open note's leave check.
  const pending = useRef<MemoryNavigation | null>(null);
  const running = useRef(false);
  const carryOut = useCallback(
    async (detail: MemoryNavigation) => {
      if (detail.action === "add") {
        try {
          const created = await invoke<{ meta?: NoteSummary }>("create_note", { title: t("library.untitled") });
          if (!created?.meta) return;
          setView("topics");
          setNote({ ...created.meta, body_preview: "" });
          setFocusTitle(true);
          setReload((n) => n + 1);
          void reloadList();
        } catch (e) {
          log("create failed")(e);
        }
        return;
      }
      if (detail.itemId) {
        let found = notesRef.current.find((n) => n.id === detail.itemId);
        if (!found) {
          // The list just read, not the one of the last render (a page
          // mounted by this very request has not rendered any yet).
          const read = await reloadList();
          found = (read ?? notesRef.current).find((n) => n.id === detail.itemId);
        }
        if (found && found.type === "note") {
          setView("topics");
          setNote(found);
          setReload((n) => n + 1);
        } else closeToLibrary();
        return;
      }
      if (detail.view === "topics") return closeToLibrary();
      if (detail.view === "me" || detail.view === "dict") {
        setNote(null);
        setView(detail.view);
      }
    },
    [closeToLibrary, reloadList],
  );
  const drain = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    try {
      while (pending.current) {
        const request = pending.current;
        pending.current = null;
        const open = state.current.note;
        if (open && request.itemId === open.id && !request.action) {
          announce();
          continue;
        }
        if (open) {
          const check = leaveCheck.current;
          const ok = check ? await check() : false;
          if (!ok) {
            announce();
            continue;
          }
          if (pending.current) continue;
        }
        await carryOut(request);
      }
    } finally {
      running.current = false;
    }
  }, [announce, carryOut]);
  useEffect(
    () =>
      listenMemoryNavigation((detail) => {
        pending.current = detail;
        void drain();
      }),
    [drain],
  );

  const writeDictionary = useCallback(async (change: Change): Promise<boolean> => {
    try {
      const fresh = await invoke<{ content?: string }>("get_note", { id: "dictionary" });
      const next = applyChange(fresh?.content ?? "", change, localDate(new Date()), t("memory.dict.undated"));
      if (next === null) {
        setDict(fresh?.content ?? "");
        return true;
      }
      const saved = await invoke<{ content?: string }>("save_core_memory_content", { memoryType: "dictionary", content: next });
      setDict(saved?.content ?? next);
      void reloadList();
      return true;
    } catch (e) {
      log("dictionary write failed")(e);
      // The dialog keeps what was typed; the user is told why it stays.
      if (folderHeld(e)) toast(t("memory.dict.folderHeld", { name: t("app.name") }));
      return false;
    }
  }, [reloadList, toast]);

  const configure = () => props.navigate("model");
  const fastReady = modelReady(props.settings, "correction");
  const advancedReady = modelReady(props.settings, "input_assistant");

  return (
    <div className="page knowledge-page" data-testid="knowledge-page" data-view={view} ref={scroller} onScroll={(e) => setScrolled(e.currentTarget.scrollTop > 180)}>
      {note ? (
        <NoteDetail
          key={note.id === state.current.note?.id ? "note" : note.id}
          note={note}
          reloadCounter={reload}
          focusTitle={focusTitle}
          onTitleFocused={() => setFocusTitle(false)}
          registerLeave={(check) => {
            leaveCheck.current = check;
          }}
          onSaved={(oldId, meta) => {
            setNote((n) => (n ? { ...n, id: meta.id, title: meta.title } : n));
            if (oldId !== meta.id) window.dispatchEvent(new CustomEvent(MEMORY_NOTE_RENAMED, { detail: { oldId, newId: meta.id } }));
            void reloadList();
          }}
          onDeleted={() => {
            void reloadList();
            closeToLibrary();
          }}
          onBack={closeToLibrary}
          toast={props.toast}
          historyButton={FEATURES.memoryLearningHistory ? (saving) => <HistoryButton disabled={saving} onClick={openHistory} /> : null}
          modelNotice={!advancedReady ? <ModelNotice title={t("skill.noAdvancedModel")} subtitle={t("memory.notice.knowledgeInactive")} onConfigure={configure} /> : null}
        />
      ) : (
        <>
          <div className="knowledge-top">
            <button type="button" className="icon-button" aria-label={t("common.back")} data-testid="knowledge-back" onClick={() => props.navigate("library")}>←</button>
            <h1>{view === "dict" ? t("library.dictionary") : t("library.style")}</h1>
            <span className="spacer" />
            {view === "dict" ? <button type="button" data-testid="dict-add-open" onClick={() => setAdding(true)}>{t("common.add")}</button> : null}
            {FEATURES.memoryLearningHistory ? <HistoryButton onClick={openHistory} /> : null}
            <button type="button" onClick={() => void openFolder("open_memory_dir", { target: "root" }, props.toast)}>{t("common.openDirectory")}</button>
          </div>
          <p className="knowledge-intro">{view === "dict" ? t("library.dictionaryExcerpt") : t("library.styleExcerpt")}</p>
          {!fastReady ? <ModelNotice title={t("memory.notice.noFastModel")} subtitle={view === "dict" ? t("memory.notice.dictionaryInactive") : t("memory.notice.styleInactive")} onConfigure={configure} /> : null}
          {!loaded && notes.length === 0 ? <p className="muted">{t("memory.loading")}</p> : null}
          {view === "dict" ? (
            <DictionaryView document={dict} adding={adding} onCloseAdd={() => setAdding(false)} write={writeDictionary} />
          ) : (
            <StyleView page={props} slot={style} shown={shown} onSaved={() => void reloadList()} />
          )}
        </>
      )}
      {scrolled ? <button type="button" className="back-to-top" aria-label={t("common.back")} onClick={() => scroller.current?.scrollTo({ top: 0, behavior: "smooth" })}>↑</button> : null}
      {FEATURES.memoryLearningHistory && historyOpen ? (
        <WriteHistoryDialog
          title={
            view === "topics" && note
              ? t("memory.history.noteTitle", { name: note.title.trim() || t("memory.title") })
              : t(view === "dict" ? "memory.history.dictionaryTitle" : "memory.history.styleTitle")
          }
          records={history}
          onClose={() => setHistoryOpen(false)}
        />
      ) : null}
    </div>
  );
}
