import { useCallback, useEffect, useRef, useState } from "react";
import { ConfirmDialog, useDialog, useMenu } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";
import { useEvent } from "../../../runtime/useEvent";
import { playWav, type Playback } from "../shell/audio";
import type { PageProps } from "../shell/types";
import { keyDisplayName } from "../settings/hotkeys";
import { HotkeyWizard } from "../onboarding/HotkeyWizard";
import { storageGet, storageSet } from "../shell/startup";
import { ActivityCard } from "./ActivityCard";
import { ScreenshotThumbs } from "./Screenshots";
import { learningLabel, learningPreview, type LearningDetail } from "./activity";
import { RecordDetail } from "./RecordDetail";
import { EpisodeDetailDialog, openSlideshowImages, ScreenStack, Slideshow } from "../episode/EpisodeParts";
import { toEpisode } from "../episode/logic";
import { copyText } from "../shell/copyText";
import { openFolder } from "../shell/openFolder";
import {
  addRecord, clockTime, counters, deletePreview, dictationDisplay, formatCount, groupByDay, isAssistant, mergeItems, nextPage, PAGE_SIZE, recordStatus,
  failureReason, screenshotPaths, undeliveredReason, updateRecord, voiceCommandShown, type Episode, type ListItem, type TranscriptionRecord,
} from "./records";

type Obj = Record<string, unknown>;
const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : "");

function actionName(action: unknown): string {
  if (action === "VoiceInput") return t("home.hotkey.actionDictation");
  if (action === "VoiceAssistant") return t("home.hotkey.actionAssistant");
  return t("home.hotkey.notSet");
}

function shortcutKeys(settings: Obj): string[] {
  const keys = (v: unknown) => (v && typeof v === "object" && Array.isArray((v as Obj)["keys"]) ? ((v as Obj)["keys"] as string[]) : []);
  const unified = keys(settings["unified_hotkey"]);
  return unified.length ? unified : keys(settings["freemode_hotkey"]);
}

function actions(settings: Obj): { short: unknown; long: unknown } {
  const mode = settings["unified_hotkey_mode"] ?? "ShortPressRecord";
  const short = settings["short_press_action"] ?? (mode === "LongPressRecord" ? "VoiceAssistant" : "VoiceInput");
  const long = settings["long_press_action"] ?? (mode === "LongPressRecord" ? "VoiceInput" : "VoiceAssistant");
  return { short, long };
}

function dateLabel(header: ReturnType<typeof groupByDay>[number]["header"]): string {
  if (header.kind === "today") return t("transcription.history.today");
  if (header.kind === "yesterday") return t("transcription.history.yesterday");
  return t("transcription.history.monthDay", { month: header.month, day: header.day });
}

// "Press" + the shortcut's key caps + the sentence, each opening the
// shortcut settings; the full hint also offers the demo and its dismissal,
// the compact one (under an empty list) does not.
function ShortcutHint(props: PageProps & { compact?: boolean }) {
  const keys = shortcutKeys(props.settings);
  const { short, long } = actions(props.settings);
  const ui = (props.settings["ui"] ?? {}) as Obj;
  const openHotkey = () => props.navigate("settings", "hotkey");
  const demo = !props.compact && ui["demo_hint_dismissed"] !== true;
  return (
    <div className={`home-hint${props.compact ? " compact" : ""}`} data-testid={props.compact ? "empty-shortcut-hint" : "shortcut-hint"}>
      <span>{t("home.hotkey.press")}</span>{" "}
      <button type="button" className="keycaps" title={t("home.hotkey.clickToChange")} onClick={openHotkey}>
        {keys.length ? keys.map((k) => <kbd key={k}>{keyDisplayName(k)}</kbd>) : <kbd>{t("home.hotkey.notSet")}</kbd>}
      </button>{" "}
      <button type="button" className="link" onClick={openHotkey}>{t("home.hotkey.sentence", { longAction: actionName(long), shortAction: actionName(short) })}</button>
      {demo ? (
        <button type="button" className="link" data-testid="demo-link" onClick={() => window.dispatchEvent(new CustomEvent("darovorurevu:open-usage-guide"))}>{t("home.hotkey.demo")}</button>
      ) : null}
      {demo ? (
        <button type="button" className="link subtle" aria-label={t("home.hotkey.dontShowAgain")} onClick={() => void props.save({ ...props.current(), ui: { ...((props.current()["ui"] as Obj) ?? {}), demo_hint_dismissed: true } }).catch(() => undefined)}>×</button>
      ) : null}
    </div>
  );
}

function Top(props: PageProps & { records: TranscriptionRecord[] }) {
  const c = counters(props.records);
  const d = dictationDisplay(c.dictationMinutes);
  const duration = d.unit === "hours" ? [t("home.stats.hours", { count: d.hours }), d.minutes ? t("home.stats.minutes", { count: d.minutes }) : ""].filter(Boolean).join(" ") : t("home.stats.minutes", { count: d.minutes });
  return (
    <div className="home-top">
      <ShortcutHint {...props} />
      <div className="home-stats">
        <div className="stat" data-testid="stat-drafts" title={c.drafts === 1 ? t("home.stats.draftTooltipSingular", { count: formatCount(c.drafts) }) : t("home.stats.draftTooltip", { count: formatCount(c.drafts) })}>
          <strong>{formatCount(c.drafts)}</strong> <span>{c.drafts === 1 ? t("home.stats.draftUnitSingular") : t("home.stats.draftUnit")}</span>
        </div>
        <div className="stat" data-testid="stat-dictation" title={t("home.stats.dictationTooltip", { duration })}>
          <strong>{formatCount(d.value)}</strong> <span>{d.unit === "hours" ? t("home.stats.hourUnit") : t("home.stats.minuteUnit")}</span>
        </div>
      </div>
    </div>
  );
}

function RecordCard(props: {
  record: TranscriptionRecord;
  retrying: boolean;
  playing: boolean;
  onRetry(): void;
  onPlay(): void;
  onDelete(): void;
  onDetail(): void;
}) {
  const r = props.record;
  const status = recordStatus(r);
  const assistant = isAssistant(r);
  const [copied, setCopied] = useState(false);
  const menu = useMenu();
  const setMenu = menu.setOpen;
  const processing = assistant && status === "processing";
  const undelivered = undeliveredReason(r);
  let main: React.ReactNode;
  let clickable = true;
  let copy = false;
  if (processing) {
    main = <span>{t("transcription.history.assistantProcessing")} <span className="pill">{t("transcription.history.processing")}</span></span>;
    clickable = false;
  } else if (status === "cancelled") {
    main = (
      <span>
        {t("transcription.history.cancelled")}{" "}
        <button type="button" data-testid="card-retry" disabled={props.retrying} onClick={(e) => { e.stopPropagation(); props.onRetry(); }}>
          {props.retrying ? t("transcription.history.retrying") : t("common.retry")}
        </button>
      </span>
    );
  } else if (status === "empty") {
    main = <span><strong>{t("transcription.history.emptyTitle")}</strong> {t("transcription.history.emptyDetail")}</span>;
  } else if (undelivered !== null) {
    main = (
      <>
        <span className="record-text">{r.text ?? ""}</span>
        <span className="record-reason" data-testid="card-reason">{t("transcription.history.notDelivered", { reason: undelivered })}</span>
      </>
    );
    copy = true;
  } else if (status === "error") {
    const reason = failureReason(r);
    main =
      reason === null ? (
        <span><strong>{t("transcription.history.errorTitle")}</strong> {t("transcription.history.errorDetail")}</span>
      ) : (
        <span className="record-failure" title={reason}>
          <strong>{t("transcription.history.errorTitle")}</strong> · <span data-testid="card-failure-reason">{reason}</span>
        </span>
      );
    clickable = false;
  } else {
    main = <span className="record-text">{r.text ?? ""}</span>;
    copy = true;
  }
  const command = assistant ? voiceCommandShown(r) : null;
  const shots = assistant ? screenshotPaths(r) : [];
  const doCopy = async () => {
    try {
      await copyText(r.text ?? "");
      setCopied(true);
      window.setTimeout(() => setCopied(false), 1500);
    } catch (e) {
      console.error("[Home] copy failed:", errText(e));
    }
  };
  return (
    <div className={`record-card ${status}${clickable ? " clickable" : ""}`} data-testid="record-card" data-id={r.id} data-status={status} onClick={() => clickable && props.onDetail()}>
      {command ? <blockquote data-testid="voice-command">{command}</blockquote> : null}
      <ScreenshotThumbs paths={shots} />
      <div className="record-main">{main}</div>
      <div className="record-footer" onClick={(e) => e.stopPropagation()}>
        <span className="record-time">{clockTime(r.timestamp * 1000)}</span>
        <span className="record-kind">{assistant ? t("transcription.history.kindAssistant") : t("transcription.history.kindDictation")}</span>
        {copy ? <button type="button" data-testid="card-copy" title={t("transcription.history.copyText")} onClick={() => void doCopy()}>{copied ? t("common.copied") : t("transcription.history.copyText")}</button> : null}
        <button type="button" data-testid="card-delete" title={t("transcription.history.deleteRecord")} onClick={props.onDelete}>{t("common.delete")}</button>
        <button type="button" data-testid="card-more" {...menu.triggerProps}>{t("common.more")}</button>
        {menu.open ? (
          <div className="card-menu" data-testid="card-menu" {...menu.menuProps} onMouseLeave={() => setMenu(false)}>
            <button type="button" data-testid="card-play" onClick={() => { setMenu(false); props.onPlay(); }}>{props.playing ? t("transcription.history.stopAudio") : t("transcription.history.playAudio")}</button>
            {!assistant && status !== "processing" ? <button type="button" onClick={() => { setMenu(false); props.onRetry(); }}>{t("common.retry")}</button> : null}
            {!processing ? <button type="button" data-testid="card-details" onClick={() => { setMenu(false); props.onDetail(); }}>{t("transcription.history.viewDetails")}</button> : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}

function EpisodeCard(props: { episode: Episode; preview: LearningDetail | null | undefined; running: boolean; onRetry(): void; onDelete(): void; onDetail(): void; onSlideshow(): void }) {
  const e = props.episode;
  const start = clockTime(e.start_ms);
  const end = clockTime(e.end_ms);
  const menu = useMenu();
  const setMenu = menu.setOpen;
  const p = props.preview ? learningPreview(props.preview) : null;
  const label = props.preview ? learningLabel(props.preview) : { key: "home.vezizAvovaz.pending" };
  let main: React.ReactNode;
  if (p && p.tone === "learned" && !props.running) main = p.text ?? (p.textKey ? t(p.textKey) : "");
  else {
    main = (
      <span>
        <span className="pill" data-testid="episode-status">{props.running ? t("home.vezizAvovaz.learningRunning") : label.key ? t(label.key) : label.text}</span>
        {p?.tone === "failed" ? <span className="home-error"> {p.text ?? (p.textKey ? t(p.textKey) : "")}</span> : null}
      </span>
    );
  }
  return (
    <div className="record-card episode" data-testid="episode-card" data-id={e.id}>
      <div className="record-main">{main}</div>
      {Array.isArray(e.events) && e.events.length ? <ScreenStack events={e.events} onClick={props.onSlideshow} /> : null}
      <div className="record-footer">
        <span className="record-time">{start === end ? start : `${start}-${end}`}</span>
        <span className="record-kind">{t("home.vezizAvovaz.title")}</span>
        <button type="button" data-testid="episode-details" onClick={props.onDetail}>{t("memory.episode.details")}</button>
        <button type="button" onClick={props.onDelete}>{t("common.delete")}</button>
        <button type="button" data-testid="episode-more" {...menu.triggerProps}>{t("common.more")}</button>
        {menu.open ? (
          <div className="card-menu" {...menu.menuProps} onMouseLeave={() => setMenu(false)}>
            <button type="button" data-testid="episode-retry" disabled={props.running} onClick={() => { setMenu(false); props.onRetry(); }}>{t("home.vezizAvovaz.retryLearning")}</button>
          </div>
        ) : null}
      </div>
    </div>
  );
}

// Asks before every record and activity is cleared; Escape keeps them.
function ClearDialog(props: { onKeep(): void; onClear(): void }) {
  const dialog = useDialog({ onClose: props.onKeep });
  return (
    <div className="home-dialog-backdrop" data-testid="clear-dialog">
      <div className="home-dialog" {...dialog}>
        <h3>{t("transcription.history.clearTitle")}</h3>
        <p>{t("transcription.history.clearMessage")}</p>
        <ul className="home-notes">
          <li><strong>{t("transcription.history.clearNoteAssetTitle")}</strong> {t("transcription.history.clearNoteAsset")}</li>
          <li><strong>{t("transcription.history.clearNoteLocalTitle")}</strong> {t("transcription.history.clearNoteLocal")}</li>
        </ul>
        <div className="home-dialog-buttons">
          <button type="button" onClick={props.onKeep}>{t("transcription.history.keepIt")}</button>
          <button type="button" className="danger" data-testid="clear-confirm" onClick={props.onClear}>{t("transcription.history.clearAll")}</button>
        </div>
      </div>
    </div>
  );
}

export function HomePage(props: PageProps) {
  const [records, setRecords] = useState<TranscriptionRecord[] | null>(null);
  const [episodes, setEpisodes] = useState<Episode[]>([]);
  const [visible, setVisible] = useState(PAGE_SIZE);
  const [retrying, setRetrying] = useState<string | null>(null);
  const [playingId, setPlayingId] = useState<string | null>(null);
  const playback = useRef<Playback | null>(null);
  const [detailId, setDetailId] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<TranscriptionRecord | null>(null);
  const [confirmEpisode, setConfirmEpisode] = useState<Episode | null>(null);
  // The episode whose detail dialog or slideshow is open.
  const [episodeOpen, setEpisodeOpen] = useState<{ id: string; slideshow: boolean } | null>(null);
  const [slideFromDetail, setSlideFromDetail] = useState(false);
  const [clearDialog, setClearDialog] = useState(false);
  // Learning previews by episode id (null: the load failed) and running learning runs.
  const [previews, setPreviews] = useState<Record<string, LearningDetail | null>>({});
  const [learning, setLearning] = useState<string[]>([]);
  const requested = useRef(new Set<string>());
  const moreMenu = useMenu<HTMLSpanElement>();
  const [scrolled, setScrolled] = useState(false);
  const scroller = useRef<HTMLDivElement | null>(null);
  // The upgrade wizard is offered once per window life while the unified mode is unset.
  const [wizard, setWizard] = useState(false);
  const modeMissing = props.settings["unified_hotkey_mode"] === undefined || props.settings["unified_hotkey_mode"] === null;
  useEffect(() => {
    if (!modeMissing || storageGet("hotkeyUpgradeModalShownThisSession", "session") === "true") return;
    storageSet("hotkeyUpgradeModalShownThisSession", "true", "session");
    setWizard(true);
  }, [modeMissing]);

  const loadRecords = useCallback(async () => {
    try {
      const answer = await invoke<{ records?: TranscriptionRecord[] } | TranscriptionRecord[]>("get_transcriptions");
      const list = Array.isArray(answer) ? answer : Array.isArray(answer?.records) ? answer.records : [];
      setRecords(list);
    } catch (e) {
      console.error("[Home] get_transcriptions failed:", errText(e));
      setRecords((r) => r ?? []);
    }
  }, []);
  const loadEpisodes = useCallback(async () => {
    try {
      const answer = await invoke<{ episodes?: Episode[] } | Episode[]>("list_veziz_avovaz_episodes", { limit: 500 });
      setEpisodes(Array.isArray(answer) ? answer : Array.isArray(answer?.episodes) ? answer.episodes : []);
    } catch (e) {
      console.error("[Home] list_veziz_avovaz_episodes failed:", errText(e));
    }
  }, []);

  useEffect(() => {
    // The history is fetched once the window is on screen: a main window
    // started hidden (at sign-in) holds no copy of a long history it has not
    // shown.
    let fetched = false;
    const fetchShown = () => {
      if (fetched || document.visibilityState === "hidden") return;
      fetched = true;
      void loadRecords();
    };
    fetchShown();
    document.addEventListener("visibilitychange", fetchShown);
    void loadEpisodes();
    const cleared = () => void loadRecords();
    const episodesCleared = () => void loadEpisodes();
    const top = () => scroller.current?.scrollTo({ top: 0, behavior: "smooth" });
    window.addEventListener("transcriptions-cleared", cleared);
    window.addEventListener("veziz-avovaz-cleared", episodesCleared);
    window.addEventListener("darovorurevu:scroll-main-top", top);
    return () => {
      document.removeEventListener("visibilitychange", fetchShown);
      window.removeEventListener("transcriptions-cleared", cleared);
      window.removeEventListener("veziz-avovaz-cleared", episodesCleared);
      window.removeEventListener("darovorurevu:scroll-main-top", top);
      playback.current?.stop();
    };
  }, [loadRecords, loadEpisodes]);

  useEvent<TranscriptionRecord>("transcription-added", ({ payload }) => {
    if (!payload || typeof payload.id !== "string") return;
    setRecords((r) => addRecord(r ?? [], payload));
    setVisible((v) => Math.max(v, PAGE_SIZE));
  });
  useEvent<TranscriptionRecord>("transcription-updated", ({ payload }) => {
    if (!payload || typeof payload.id !== "string") return;
    setRecords((r) => updateRecord(r ?? [], payload));
    setRetrying((id) => (id === payload.id ? null : id));
  });
  useEvent<Obj>("veziz-avovaz-episode-updated", ({ payload }) => {
    if (!payload) return;
    if (payload["kind"] === "snapshot" && payload["episode"]) {
      const ep = payload["episode"] as Episode;
      requested.current.delete(ep.id);
      setPreviews((m) => {
        const { [ep.id]: _gone, ...rest } = m;
        return rest;
      });
      setEpisodes((list) => [ep, ...list.filter((e) => e.id !== ep.id)].sort((a, b) => b.end_ms - a.end_ms));
      return;
    }
    const id = payload["episode_id"];
    if (typeof id !== "string") return;
    setEpisodes((list) => {
      const existing = list.find((e) => e.id === id);
      const event = payload["event"] as { id?: string } | undefined;
      const events = [...(existing?.events ?? [])];
      if (event && !events.some((e) => e.id !== undefined && e.id === event.id)) events.push(event);
      const fields: Partial<Episode> = {};
      for (const key of ["activity_key", "app", "start_ms", "end_ms", "status", "closed_reason", "run_id", "summary_uri"]) if (payload[key] !== undefined) (fields as Obj)[key] = payload[key];
      const next: Episode = { ...(existing ?? { id, start_ms: 0, end_ms: 0 }), ...fields, events };
      const closed = payload["closed_episode"] as Episode | undefined;
      let out = [next, ...list.filter((e) => e.id !== id)];
      if (closed && typeof closed.id === "string") out = out.map((e) => (e.id === closed.id ? { ...e, ...closed } : e));
      return out.sort((a, b) => b.end_ms - a.end_ms);
    });
    setVisible((v) => Math.max(v, PAGE_SIZE));
  });

  const items: ListItem[] = mergeItems(records ?? [], episodes);
  const shown = items.slice(0, visible);
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    setScrolled(el.scrollTop > 180);
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= 100 && visible < items.length) setVisible(nextPage(visible, items.length));
  };

  const retry = async (r: TranscriptionRecord) => {
    if (retrying) return;
    setRetrying(r.id);
    try {
      await invoke("retry_transcription", { recordId: r.id });
    } catch (e) {
      console.error("[Home] retry_transcription failed:", errText(e));
      setRetrying(null);
    }
  };
  const play = async (r: TranscriptionRecord) => {
    const wasPlaying = playingId === r.id;
    playback.current?.stop();
    playback.current = null;
    setPlayingId(null);
    if (wasPlaying || !r.audio_file) return;
    try {
      const bytes = await invoke<unknown>("get_recording_audio", { audioFile: r.audio_file });
      const p = await playWav(bytes);
      playback.current = p;
      setPlayingId(r.id);
      void p.ended.then(() => {
        if (playback.current === p) {
          playback.current = null;
          setPlayingId(null);
        }
      });
    } catch (e) {
      console.error("[Home] playback failed:", errText(e));
    }
  };
  const remove = async (r: TranscriptionRecord) => {
    setConfirmDelete(null);
    try {
      await invoke("delete_transcription", { id: r.id });
      await loadRecords();
    } catch (e) {
      console.error("[Home] delete_transcription failed:", errText(e));
    }
  };
  const removeEpisode = async (e: Episode) => {
    setConfirmEpisode(null);
    try {
      await invoke("delete_veziz_avovaz_episode", { episodeId: e.id });
      setEpisodes((list) => list.filter((x) => x.id !== e.id));
      setPreviews((m) => {
        const { [e.id]: _gone, ...rest } = m;
        return rest;
      });
    } catch (err) {
      console.error("[Home] delete episode failed:", errText(err));
    }
  };
  const clearAll = async () => {
    setClearDialog(false);
    const results = await Promise.allSettled([invoke("clear_transcriptions"), invoke("clear_veziz_avovaz_events")]);
    for (const r of results) if (r.status === "rejected") console.error("[Home] clear failed:", errText(r.reason));
    window.dispatchEvent(new CustomEvent("transcriptions-cleared"));
    window.dispatchEvent(new CustomEvent("veziz-avovaz-cleared"));
  };

  const shownEpisodes = shown.filter((i) => i.kind === "episode").map((i) => i.id).join("\n");
  useEffect(() => {
    for (const id of shownEpisodes ? shownEpisodes.split("\n") : []) {
      if (requested.current.has(id)) continue;
      requested.current.add(id);
      invoke<LearningDetail>("get_veziz_avovaz_episode_learning_detail", { episodeId: id }).then(
        (d) => setPreviews((m) => ({ ...m, [id]: d && typeof d === "object" ? d : null })),
        () => setPreviews((m) => ({ ...m, [id]: null })),
      );
    }
  }, [shownEpisodes]);
  const retryLearning = async (e: Episode) => {
    if (learning.includes(e.id)) return;
    setLearning((l) => [...l, e.id]);
    try {
      const d = await invoke<LearningDetail>("run_veziz_avovaz_episode_learning", { episodeId: e.id, retry: !!previews[e.id]?.summary?.trim() });
      if (d && typeof d === "object") setPreviews((m) => ({ ...m, [e.id]: d }));
    } catch (err) {
      console.error("[Home] learning run failed:", errText(err));
    } finally {
      setLearning((l) => l.filter((x) => x !== e.id));
    }
  };

  const detail = detailId ? (records ?? []).find((r) => r.id === detailId) ?? null : null;
  const groups = groupByDay(shown, Date.now());
  return (
    <div className="page home-page" data-testid="home-page" ref={scroller} onScroll={onScroll}>
      <Top {...props} records={records ?? []} />
      <ActivityCard {...props} />
      <div className="home-list" data-testid="home-list">
        {records === null ? (
          Array.from({ length: 5 }, (_, i) => <div key={i} className="record-card skeleton" data-testid="skeleton" />)
        ) : items.length === 0 ? (
          <div className="home-empty" data-testid="home-empty">
            <p>{t("transcription.history.noData")}</p>
            <ShortcutHint {...props} compact />
          </div>
        ) : (
          groups.map((group, gi) => (
            <div key={`${group.header.kind}-${gi}`} className="date-group">
              <div className="date-header" data-testid="date-header">
                <span>{dateLabel(group.header)}</span>
                {gi === 0 ? (
                  <span className="date-actions">
                    <button type="button" onClick={() => void openFolder("open_recordings_parent_dir", undefined, props.toast)}>{t("common.openDirectory")}</button>
                    <button type="button" data-testid="list-more" {...moreMenu.triggerProps}>{t("common.more")}</button>
                    {moreMenu.open ? (
                      <span className="card-menu" data-testid="list-menu" {...moreMenu.menuProps}>
                        <button type="button" data-testid="clear-records" onClick={() => { moreMenu.setOpen(false); setClearDialog(true); }}>{t("transcription.history.clearRecords")}</button>
                      </span>
                    ) : null}
                  </span>
                ) : null}
              </div>
              {group.items.map((item) =>
                item.kind === "record" ? (
                  <RecordCard
                    key={`r-${item.id}`}
                    record={item.record}
                    retrying={retrying === item.id}
                    playing={playingId === item.id}
                    onRetry={() => void retry(item.record)}
                    onPlay={() => void play(item.record)}
                    onDelete={() => setConfirmDelete(item.record)}
                    onDetail={() => setDetailId(item.id)}
                  />
                ) : (
                  <EpisodeCard
                    key={`e-${item.id}`}
                    episode={item.episode}
                    preview={previews[item.id]}
                    running={learning.includes(item.id)}
                    onRetry={() => void retryLearning(item.episode)}
                    onDelete={() => setConfirmEpisode(item.episode)}
                    onDetail={() => setEpisodeOpen({ id: item.id, slideshow: false })}
                    onSlideshow={() => setEpisodeOpen({ id: item.id, slideshow: true })}
                  />
                ),
              )}
            </div>
          ))
        )}
        {records !== null && items.length > 0 ? (
          <div className="list-end" data-testid="list-end">{visible < items.length ? t("transcription.history.scrollForMore") : "···"}</div>
        ) : null}
      </div>
      {scrolled ? (
        <button type="button" className="back-to-top" aria-label={t("home.scrollToTop.title")} onClick={() => scroller.current?.scrollTo({ top: 0, behavior: "smooth" })}>↑</button>
      ) : null}
      {(() => {
        const open = episodeOpen ? episodes.find((x) => x.id === episodeOpen.id) : undefined;
        const episode = open ? toEpisode(open) : null;
        if (!episodeOpen || !episode || !open) return null;
        return episodeOpen.slideshow ? (
          <Slideshow images={openSlideshowImages(episode)} start={0} onClose={() => setEpisodeOpen(null)} />
        ) : (
          <>
            <EpisodeDetailDialog
              episode={episode}
              runControls
              onClose={() => setEpisodeOpen(null)}
              onPreview={() => setSlideFromDetail(true)}
              onRetry={() => void retryLearning(open)}
              retrying={learning.includes(episode.id)}
              onLoaded={(id, detail) => setPreviews((m) => ({ ...m, [id]: detail }))}
            />
            {slideFromDetail ? <Slideshow images={openSlideshowImages(episode)} start={0} onClose={() => setSlideFromDetail(false)} /> : null}
          </>
        );
      })()}
      {wizard ? (
        <HotkeyWizard
          settings={props.current()}
          onUpgraded={(read) => {
            setWizard(false);
            props.setSettings(read);
            window.dispatchEvent(new CustomEvent("reload-config"));
          }}
        />
      ) : null}
      {detail ? <RecordDetail record={detail} onClose={() => setDetailId(null)} /> : null}
      <ConfirmDialog
        open={confirmDelete !== null}
        title={t("transcription.history.deleteTitle")}
        message={`${deletePreview(confirmDelete?.text ?? "")}\n${t("transcription.history.cannotUndo")}`}
        danger
        confirmLabel={t("common.delete")}
        onCancel={() => setConfirmDelete(null)}
        onConfirm={() => confirmDelete && void remove(confirmDelete)}
      />
      <ConfirmDialog
        open={confirmEpisode !== null}
        title={t("home.vezizAvovaz.deleteTitle")}
        message={t("transcription.history.cannotUndo")}
        danger
        confirmLabel={t("common.delete")}
        onCancel={() => setConfirmEpisode(null)}
        onConfirm={() => confirmEpisode && void removeEpisode(confirmEpisode)}
      />
      {clearDialog ? <ClearDialog onKeep={() => setClearDialog(false)} onClear={() => void clearAll()} /> : null}
    </div>
  );
}
