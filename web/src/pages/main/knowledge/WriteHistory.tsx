// The write history of a knowledge view: which activity episodes wrote to it,
// each opening the episode detail. Shown only in the internal flavour.
import { useCallback, useEffect, useRef, useState } from "react";
import { useDialog } from "../../../controls";
import { LOCALE, t } from "../../../runtime/i18n";
import { errorText, invoke } from "../../../runtime/ipc";
import { FEATURES } from "../../../runtime/flavour";
import { EpisodeDetailDialog, openSlideshowImages, Slideshow } from "../episode/EpisodeParts";
import { toEpisode, type PageEpisode } from "../episode/logic";
import { recordTime, type HistoryRecord } from "./history";

export function HistoryButton(props: { disabled?: boolean; onClick(): void }) {
  return (
    <button type="button" data-testid="history-open" disabled={props.disabled} onClick={props.onClick}>
      {t("memory.history.button")}
    </button>
  );
}

function timeText(at: string): string {
  const when = recordTime(at, new Date(), LOCALE);
  if (!when) return t("memory.history.unknownTime");
  const day = when.day === "today" ? t("transcription.history.today") : when.day === "yesterday" ? t("transcription.history.yesterday") : when.date;
  return `${day} ${when.time}`;
}

export function WriteHistoryDialog(props: { title: string; records: HistoryRecord[] | null; onClose(): void }) {
  const [opening, setOpening] = useState<number | null>(null);
  const [failure, setFailure] = useState<{ index: number; text: string } | null>(null);
  const [episode, setEpisode] = useState<PageEpisode | null>(null);
  const [slideshow, setSlideshow] = useState(false);
  const [running, setRunning] = useState<string[]>([]);
  const runningRef = useRef(new Set<string>());
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const open = useCallback(async (record: HistoryRecord, index: number) => {
    setOpening(index);
    setFailure(null);
    try {
      const found = toEpisode(await invoke<unknown>("get_veziz_avovaz_episode", { episodeId: record.episode_id }));
      if (!live.current) return;
      if (found) setEpisode(found);
      else setFailure({ index, text: t("memory.history.notFound") });
    } catch (e) {
      if (!live.current) return;
      setFailure({ index, text: errorText(e) || t("memory.history.openFailed") });
    } finally {
      if (live.current) setOpening(null);
    }
  }, []);

  // One retry per episode at a time; a second press meanwhile is ignored.
  const retry = useCallback(async (episodeId: string) => {
    if (runningRef.current.has(episodeId)) return;
    runningRef.current.add(episodeId);
    setRunning([...runningRef.current]);
    try {
      await invoke("run_veziz_avovaz_episode_learning", { episodeId, retry: true });
    } catch (e) {
      console.error("[MemoryCenter] learning retry failed:", errorText(e));
    } finally {
      runningRef.current.delete(episodeId);
      if (live.current) setRunning([...runningRef.current]);
    }
  }, []);

  const dialog = useDialog({ onClose: props.onClose });

  const records = props.records;
  return (
    <>
      <div className="modal-backdrop" data-testid="history-dialog" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
        <div className="modal history-dialog" {...dialog} aria-label={props.title}>
          <div className="episode-head">
            <h2 data-testid="history-title">{props.title}</h2>
            <button type="button" aria-label={t("common.close")} onClick={props.onClose}>×</button>
          </div>
          <p className="muted" data-testid="history-subtitle">
            {records && records.length ? t("memory.history.count", { count: records.length.toLocaleString(LOCALE) }) : t("memory.history.countZero")}
          </p>
          {records === null ? (
            <p className="muted" data-testid="history-loading">{t("memory.history.loading")}</p>
          ) : records.length === 0 ? (
            <p className="muted" data-testid="history-empty">{t("memory.history.empty")}</p>
          ) : (
            <ul className="history-records">
              {records.map((r, i) => (
                <li key={`${r.episode_id}-${i}`}>
                  <button type="button" className="history-record" data-testid="history-record" disabled={opening !== null} onClick={() => void open(r, i)}>
                    {opening === i ? (
                      <span className="muted">{t("memory.history.opening")}</span>
                    ) : (
                      <>
                        <span className="history-time">{timeText(r.at)}</span>
                        <span className="history-summary">{r.summary}</span>
                      </>
                    )}
                  </button>
                  {failure?.index === i ? <p className="note-error" data-testid="history-error">{failure.text}</p> : null}
                </li>
              ))}
            </ul>
          )}
        </div>
      </div>
      {episode ? (
        <EpisodeDetailDialog
          episode={episode}
          onClose={() => setEpisode(null)}
          onPreview={() => setSlideshow(true)}
          onRetry={() => void retry(episode.id)}
          retrying={running.includes(episode.id)}
          runControls={FEATURES.agentTraceViewer}
        />
      ) : null}
      {episode && slideshow ? <Slideshow images={openSlideshowImages(episode)} start={0} onClose={() => setSlideshow(false)} /> : null}
    </>
  );
}
