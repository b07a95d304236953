import { useEffect, useState } from "react";
import { useDialog } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";
import { useRecognisers } from "../models/recognisers";
import { RunTraceViewer } from "../shell/RunTraceViewer";
import { ScreenshotThumbs } from "./Screenshots";
import { attachmentAvailability, attachmentIsImage, attachmentTypeLabel, isImageDataUrl, formatBytes, isAssistant, recordStatus, screenshotPaths, timingLine, undeliveredReason, voiceCommandShown, type TranscriptionRecord } from "./records";

interface Attachment {
  asset_id?: string;
  id?: string;
  name?: string;
  display_name?: string;
  media_type?: string;
  kind?: string;
  size_bytes?: number;
  size?: number;
  availability?: string;
  previewable?: boolean;
}

interface OutputDetail {
  generated_text?: string;
  attachments?: Attachment[];
  user_notice?: string;
}

function Timing(props: { record: TranscriptionRecord }) {
  const recognisers = useRecognisers();
  const line = timingLine(props.record, recognisers);
  if (!line.items.length && line.inputTokens === null && line.outputTokens === null) return null;
  return (
    <div className="timing-line" data-testid="timing-line">
      {line.items.map((item) => (
        <span key={item.label}>{`${item.label} ${item.name} ${item.seconds}s`}</span>
      ))}
      {line.inputTokens !== null ? <span>{`${t("transcription.history.input")} ${line.inputTokens.toLocaleString("en-US")} ${t("transcription.history.tokens")}`}</span> : null}
      {line.outputTokens !== null ? <span>{`${t("transcription.history.output")} ${line.outputTokens.toLocaleString("en-US")} ${t("transcription.history.tokens")}`}</span> : null}
    </div>
  );
}

// The thumbnail of a previewable image attachment.
function AttachmentThumb(props: { recordId: string; assetId: string }) {
  const [url, setUrl] = useState<string | null | "failed">(null);
  useEffect(() => {
    let stale = false;
    setUrl(null);
    invoke<{ data_url?: unknown } | null>("get_transcription_output_asset", { recordId: props.recordId, assetId: props.assetId, variant: "thumbnail" }).then(
      (result) => {
        if (!stale) setUrl(isImageDataUrl(result?.data_url) ? result.data_url : "failed");
      },
      () => {
        if (!stale) setUrl("failed");
      },
    );
    return () => {
      stale = true;
    };
  }, [props.recordId, props.assetId]);
  if (url === "failed") return <span className="home-note" data-testid="attachment-preview-unavailable">{t("transcription.history.previewUnavailable")}</span>;
  return <span className="attachment-thumb" data-testid="attachment-thumb" data-state={url ? "ready" : "loading"}>{url ? <img src={url} alt="" /> : null}</span>;
}

function AttachmentCard(props: { recordId: string; attachment: Attachment }) {
  const a = props.attachment;
  const id = a.asset_id ?? a.id ?? "";
  const availability = attachmentAvailability(a.availability);
  const [opening, setOpening] = useState(false);
  const [failed, setFailed] = useState(false);
  const size = a.size_bytes ?? a.size;
  const name = a.display_name ?? a.name ?? id;
  const open = async () => {
    if (availability !== "available") return;
    setOpening(true);
    setFailed(false);
    try {
      await invoke("reveal_transcription_output_asset", { recordId: props.recordId, assetId: id });
    } catch {
      setFailed(true);
    } finally {
      setOpening(false);
    }
  };
  const note = availability === "missing" ? t("transcription.history.attachmentMissing") : availability === "changed" ? t("transcription.history.attachmentChanged") : availability === "unavailable" ? t("transcription.history.attachmentUnavailable") : null;
  return (
    <button type="button" className="attachment-card" data-testid="attachment-card" disabled={availability !== "available"} onClick={() => void open()}>
      {attachmentIsImage(a.kind, a.media_type) ? (
        a.previewable === true && id ? <AttachmentThumb recordId={props.recordId} assetId={id} /> : <span className="home-note" data-testid="attachment-preview-unsupported">{t("transcription.history.previewNotSupported")}</span>
      ) : null}
      <span className="attachment-name">{name}</span>
      <span className="attachment-type">{attachmentTypeLabel(name, a.media_type, a.kind)}</span>
      {typeof size === "number" ? <span className="attachment-size">{formatBytes(size)}</span> : null}
      {opening ? <span>{t("transcription.history.opening")}</span> : null}
      {failed ? <span className="home-error">{t("transcription.history.revealFailed")}</span> : null}
      {note ? <span className="home-note">{note}</span> : null}
    </button>
  );
}

export function RecordDetail(props: { record: TranscriptionRecord; onClose(): void }) {
  const r = props.record;
  const status = recordStatus(r);
  const assistant = isAssistant(r);
  const [output, setOutput] = useState<OutputDetail | null>(null);
  const [outputState, setOutputState] = useState<"idle" | "loading" | "error">("idle");
  const summaryKey = r.output_summary ? `${r.output_summary.schema_version ?? ""}/${r.output_summary.detail_state ?? ""}` : "";
  useEffect(() => {
    if (!assistant || !r.output_summary) return;
    let alive = true;
    setOutputState("loading");
    invoke<OutputDetail>("get_transcription_output_detail", { recordId: r.id }).then(
      (d) => {
        if (!alive) return;
        setOutput(d ?? {});
        setOutputState("idle");
      },
      () => alive && setOutputState("error"),
    );
    return () => {
      alive = false;
    };
  }, [assistant, r.id, summaryKey, r.output_summary]);
  const dialog = useDialog({ onClose: props.onClose });

  let body: React.ReactNode;
  if (!assistant) {
    const undelivered = undeliveredReason(r);
    const failed = undelivered === null && (status === "empty" || status === "error");
    body = (
      <>
        {failed ? (
          <section>
            <h4>{t("transcription.history.recognitionResult")}</h4>
            <p>{status === "empty" ? t("transcription.history.emptyTitle") : t("transcription.history.errorTitle")}</p>
            {status === "error" && r.error_message ? (
              <p className="home-error" data-testid="detail-failure-reason">{t("transcription.history.failureReason")}: {r.error_message}</p>
            ) : null}
          </section>
        ) : (
          <section>
            <h4>{t("transcription.history.originalTranscript")}</h4>
            <p data-testid="detail-original">{r.original_text ?? r.text ?? ""}</p>
          </section>
        )}
        {undelivered !== null ? (
          <section data-testid="detail-not-delivered">
            <h4>{t("transcription.history.notDeliveredTitle")}</h4>
            <p className="home-error">{undelivered}</p>
          </section>
        ) : null}
        {r.normalized_text ? (
          <section>
            <h4>{t("transcription.history.afterNormalization")}</h4>
            <p>{r.normalized_text}</p>
          </section>
        ) : null}
        {r.ai_corrected_text ? (
          <section>
            <h4>{t("transcription.history.afterCorrection")}</h4>
            <p>{r.ai_corrected_text}</p>
          </section>
        ) : null}
        <Timing record={r} />
      </>
    );
  } else {
    const command = voiceCommandShown(r);
    const shots = screenshotPaths(r);
    const reply = (output?.generated_text ?? r.text ?? "").trim();
    body = (
      <>
        <section>
          <h4>{t("transcription.history.thisInput")}</h4>
          {command || shots.length ? (
            <>
              {command ? <p><strong>{t("transcription.history.voiceCommand")}</strong> {command}</p> : null}
              {shots.length ? (
                <div data-testid="detail-reference-screens">
                  <strong>{t("transcription.history.referenceScreens")}</strong>
                  <ScreenshotThumbs paths={shots} />
                </div>
              ) : null}
            </>
          ) : (
            <p>{t("transcription.history.noInputContext")}</p>
          )}
        </section>
        <section>
          <h4>{t("transcription.history.thisOutput")}</h4>
          <h5>{t("transcription.history.replyText")}</h5>
          <p>{reply || t("transcription.history.noReplyText")}</p>
          {outputState === "loading" ? <p>{t("transcription.history.loadingAttachments")}</p> : null}
          {outputState === "error" ? <p className="home-error">{t("transcription.history.attachmentsUnavailable")}</p> : null}
          {output?.attachments?.length ? (
            <div className="attachment-grid">
              {output.attachments.map((a, i) => (
                <AttachmentCard key={a.asset_id ?? a.id ?? i} recordId={r.id} attachment={a} />
              ))}
            </div>
          ) : null}
          {output?.user_notice ? <p className="home-warning">{output.user_notice}</p> : null}
        </section>
        <Timing record={r} />
        {r.agent_run_id ? <RunTraceViewer runId={r.agent_run_id} /> : null}
      </>
    );
  }
  return (
    <div className="home-dialog-backdrop" data-testid="record-detail" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="home-dialog wide" {...dialog} aria-label={t("transcription.history.viewDetails")}>
        <button type="button" className="dialog-close" aria-label={t("common.close")} onClick={props.onClose}>×</button>
        {body}
      </div>
    </div>
  );
}
