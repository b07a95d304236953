// The lazily loaded capture image, the stacked screen preview, the
// slideshow and the episode detail dialog.
import { useCallback, useEffect, useRef, useState } from "react";
import { useDialog } from "../../../controls";
import { FEATURES } from "../../../runtime/flavour";
import { LOCALE, t } from "../../../runtime/i18n";
import { errorText, invoke } from "../../../runtime/ipc";
import { useEvent } from "../../../runtime/useEvent";
import { RunTraceViewer } from "../shell/RunTraceViewer";
import { candidateGroups, creditsText, durationSeconds, modelNameKey, slideImages, updatedEpisodeId, type CaptureEvent, type LearningRunDetail, type PageEpisode } from "./logic";
import "./episode.css";

function toBytes(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  return null;
}

export function CaptureImage(props: { path: string; className?: string; lazy?: boolean; placeholder?: string; onClick?(): void }) {
  const holder = useRef<HTMLDivElement | null>(null);
  const [near, setNear] = useState(props.lazy === false);
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (near) return;
    const el = holder.current;
    if (!el || typeof IntersectionObserver === "undefined") {
      setNear(true);
      return;
    }
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) {
        setNear(true);
        observer.disconnect();
      }
    }, { rootMargin: "240px" });
    observer.observe(el);
    return () => observer.disconnect();
  }, [near]);
  useEffect(() => {
    if (!near) return;
    let stale = false;
    let made: string | null = null;
    setUrl(null);
    setFailed(false);
    invoke<unknown>("get_veziz_avovaz_image", { path: props.path }).then(
      (bytes) => {
        const data = toBytes(bytes);
        if (stale) return;
        if (!data) return setFailed(true);
        made = URL.createObjectURL(new Blob([data as BlobPart], { type: "image/jpeg" }));
        setUrl(made);
      },
      (e) => {
        if (stale) return;
        console.error("[EpisodeDetail] image load failed:", errorText(e));
        setFailed(true);
      },
    );
    return () => {
      stale = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [near, props.path]);
  return (
    <div ref={holder} className={`capture-image${props.className ? ` ${props.className}` : ""}`} data-testid="capture-image" data-state={url ? "ready" : failed ? "failed" : "loading"} onClick={props.onClick}>
      {url ? <img src={url} alt="" /> : <span className="capture-placeholder">{failed ? props.placeholder || t("memory.episode.imageFailed") : props.placeholder ?? ""}</span>}
    </div>
  );
}

export function ScreenStack(props: { events: CaptureEvent[]; onClick(): void }) {
  const first = props.events[0];
  const path = first?.thumb_path || first?.screenshot_path;
  if (!path) return null;
  return (
    <button
      type="button"
      className="screen-stack"
      data-testid="screen-stack"
      aria-label={t("memory.episode.viewScreenshot")}
      onClick={(e) => {
        e.stopPropagation();
        props.onClick();
      }}
    >
      <CaptureImage path={path} />
      {props.events.length > 1 ? <span className="play-badge" aria-hidden="true">▶</span> : null}
    </button>
  );
}

export function Slideshow(props: { images: Array<{ path: string; label: string }>; start: number; onClose(): void }) {
  const count = props.images.length;
  const [index, setIndex] = useState(Math.min(Math.max(0, props.start), Math.max(0, count - 1)));
  const [playing, setPlaying] = useState(count > 1);
  const dialog = useDialog({ onClose: props.onClose });
  useEffect(() => {
    if (!playing || count < 2) return;
    const timer = window.setInterval(() => {
      setIndex((i) => {
        if (i >= count - 1) {
          setPlaying(false);
          return i;
        }
        if (i + 1 >= count - 1) setPlaying(false);
        return i + 1;
      });
    }, 1500);
    return () => window.clearInterval(timer);
  }, [playing, count]);
  const toggle = useCallback(() => {
    if (count < 2) return;
    setPlaying((p) => {
      if (!p && index >= count - 1) setIndex(0);
      return !p;
    });
  }, [count, index]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === " ") {
        e.preventDefault();
        e.stopImmediatePropagation();
        toggle();
      }
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  }, [props, toggle]);
  return (
    <div className="slideshow-backdrop" data-testid="slideshow" data-index={index} data-playing={playing ? "true" : "false"} onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="slideshow-frame" {...dialog} aria-label={props.images[index]?.label}>
        {props.images.map((img, i) => (
          <div key={`${img.path}-${i}`} className="slide" hidden={i !== index}>
            <CaptureImage path={img.path} lazy={false} placeholder={img.label} />
          </div>
        ))}
        <div className="slideshow-bar">
          <span>{props.images[index]?.label}</span>
          {count > 1 ? <button type="button" data-testid="slideshow-play" onClick={toggle}>{playing ? t("memory.episode.pause") : t("memory.episode.play")}</button> : null}
          <button type="button" data-testid="slideshow-close" onClick={props.onClose}>{t("common.close")}</button>
        </div>
      </div>
    </div>
  );
}

export function openSlideshowImages(episode: PageEpisode) {
  return slideImages(episode.events).map((s) => ({ path: s.path, label: t("memory.episode.photo", { index: s.index }) }));
}

export function EpisodeDetailDialog(props: {
  episode: PageEpisode;
  onClose(): void;
  onPreview(index: number): void;
  onRetry?(): void;
  retrying?: boolean;
  runControls: boolean;
  onLoaded?(episodeId: string, detail: LearningRunDetail): void;
}) {
  const e = props.episode;
  const [detail, setDetail] = useState<LearningRunDetail | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const onLoaded = useRef(props.onLoaded);
  onLoaded.current = props.onLoaded;
  const load = useCallback(
    async (showLoading: boolean) => {
      const mine = ++seq.current;
      if (showLoading) setLoading(true);
      try {
        const d = await invoke<LearningRunDetail>("get_veziz_avovaz_episode_learning_detail", { episodeId: e.id });
        if (mine !== seq.current) return;
        setDetail(d ?? {});
        setError(null);
        onLoaded.current?.(e.id, d ?? {});
      } catch (err) {
        if (mine !== seq.current) return;
        setError(typeof err === "string" && err ? err : t("memory.episode.detailFailed"));
      } finally {
        if (mine === seq.current) setLoading(false);
      }
    },
    [e.id],
  );
  const eventIds = e.events.map((x) => x.id ?? "").join(",");
  useEffect(() => {
    void load(true);
    return () => {
      seq.current++;
    };
  }, [load, e.startMs, e.endMs, eventIds]);
  useEvent("veziz-avovaz-episode-updated", ({ payload }) => {
    if (updatedEpisodeId(payload) === e.id) void load(false);
  });
  const dialog = useDialog({ onClose: props.onClose });

  const groups = candidateGroups(detail?.candidates);
  const model = detail?.model ? (modelNameKey(detail.model) ? t(modelNameKey(detail.model)!) : detail.model) : null;
  const credits = typeof detail?.usage?.credits === "number" ? detail.usage.credits : null;
  const duration = typeof detail?.duration_ms === "number" ? detail.duration_ms : null;
  return (
    <div className="modal-backdrop" data-testid="episode-detail" onMouseDown={(ev) => ev.target === ev.currentTarget && props.onClose()}>
      <div className="modal episode-dialog" {...dialog} aria-label={t("memory.episode.details")}>
        <div className="episode-head">
          <h2>{t("memory.episode.details")}</h2>
          <button type="button" aria-label={t("common.close")} onClick={props.onClose}>×</button>
        </div>
        {error ? <p className="note-error" data-testid="episode-error">{error}</p> : null}
        <p className="episode-summary" data-testid="episode-summary">{loading ? t("memory.episode.reading") : detail?.summary?.trim() || t("memory.episode.noSummary")}</p>
        {detail?.failure_reason?.trim() ? <p className="note-error" data-testid="episode-failure">{detail.failure_reason}</p> : null}
        {e.events.length ? <ScreenStack events={e.events} onClick={() => props.onPreview(0)} /> : null}
        {!loading && detail ? (
          <>
            <h3>{t("memory.episode.remembered")}</h3>
            {groups.length === 0 ? <p className="muted" data-testid="episode-nothing">{t("memory.episode.nothingWritten")}</p> : null}
            {groups.map((g) => (
              <section key={g.kind} className="candidate-group" data-testid="candidate-group" data-kind={g.kind}>
                <h4>{g.kind === "dictionary" ? t("memory.episode.userDictionary") : t("memory.episode.knowledgeBase")}</h4>
                {g.cards.map((c, i) => (
                  <div key={i} className="candidate-card" data-testid="candidate-card">
                    <strong>{c.title ?? t("memory.episode.untitled")}</strong>
                    <span>{t(c.text.key, c.text.params)}</span>
                    <div className="candidate-badges">
                      <span className="badge">{t("memory.episode.written")}</span>
                      {FEATURES.screenshotEvidenceDebugLabels && c.evidence > 0 ? <span className="badge" data-testid="candidate-evidence">{t("memory.episode.evidence", { count: c.evidence })}</span> : null}
                      {FEATURES.screenshotEvidenceDebugLabels && c.confidence !== null ? <span className="badge" data-testid="candidate-confidence">{t("memory.episode.confidence", { percent: c.confidence })}</span> : null}
                    </div>
                  </div>
                ))}
              </section>
            ))}
            {model || credits !== null || duration !== null ? (
              <div className="episode-meta" data-testid="episode-meta">
                {model ? <span>{t("memory.episode.model", { model })}</span> : null}
                {credits !== null ? <span>{t("memory.episode.credits", { credits: creditsText(credits, LOCALE) })}</span> : null}
                {duration !== null ? <span>{t("memory.episode.duration", { duration: durationSeconds(duration) })}</span> : null}
                {props.runControls && props.onRetry ? (
                  <button type="button" data-testid="episode-retry-learning" disabled={props.retrying} onClick={props.onRetry}>{props.retrying ? t("memory.episode.learning") : t("home.vezizAvovaz.retryLearning")}</button>
                ) : null}
              </div>
            ) : null}
            {props.runControls && detail.agent_run_id ? <RunTraceViewer runId={detail.agent_run_id} /> : null}
          </>
        ) : null}
      </div>
    </div>
  );
}
