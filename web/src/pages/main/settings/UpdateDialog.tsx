import { useRef, useState } from "react";
import { Toast, useDialog } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { invoke, listen, type Unlisten } from "../../../runtime/ipc";
import { onLinux } from "../../../runtime/platform";
import { copyText } from "../shell/copyText";
import type { UpdateInfo } from "../shell/types";

export function releaseDate(text: string | undefined): string {
  const time = Date.parse(text ?? "");
  if (!Number.isFinite(time)) return "";
  const d = new Date(time);
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`;
}

export function formatProgressBytes(bytes: number): string {
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(2)} ${units[unit]}`;
}

// Where a kept release is, and whether its folder opened (and why not).
export interface KeptRelease {
  folder: string;
  opened: boolean;
  reason: string | null;
}

export function keptRelease(answer: unknown): KeptRelease | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  if (typeof a["folder"] !== "string") return null;
  return { folder: a["folder"], opened: a["opened"] === true, reason: typeof a["reason"] === "string" && a["reason"] ? a["reason"] : null };
}

// On Linux the download command only downloads, verifies and keeps the
// release and opens its folder ("kept"): the dialog names the folder, with a
// copy button, and says whether it opened; elsewhere it installs it and the
// application restarts ("installing").
export function UpdateDialog(props: { update: UpdateInfo; onLater(): void; restart(): Promise<unknown> }) {
  const [phase, setPhase] = useState<"idle" | "downloading" | "installing" | "kept">("idle");
  const [kept, setKept] = useState<KeptRelease | null>(null);
  const [copied, setCopied] = useState(false);
  const [done, setDone] = useState(0);
  const [total, setTotal] = useState<number | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const running = useRef(false);
  // Escape does what Later (or Close) does, and nothing while those are off.
  const dialog = useDialog({
    onClose:
      phase === "idle" || phase === "kept"
        ? () => {
            setDone(0);
            setTotal(null);
            props.onLater();
          }
        : null,
  });
  const start = async () => {
    if (running.current) return;
    running.current = true;
    setPhase("downloading");
    setDone(0);
    setTotal(null);
    let unlisten: Unlisten | null = null;
    let known: number | null = null;
    try {
      unlisten = await listen<{ chunkLength?: number; contentLength?: number }>("update-download-progress", ({ payload }) => {
        if (typeof payload?.contentLength === "number" && payload.contentLength > 0) {
          known = payload.contentLength;
          setTotal(known);
        }
        const chunk = typeof payload?.chunkLength === "number" ? payload.chunkLength : 0;
        setDone((d) => (known !== null ? Math.min(known, d + chunk) : d + chunk));
      });
      const answer = await invoke("download_and_install_update");
      if (onLinux()) {
        setKept(keptRelease(answer));
        setPhase("kept");
        return;
      }
      setPhase("installing");
      window.setTimeout(() => void props.restart().catch(() => undefined), 1000);
    } catch (e) {
      console.error("[Settings] update failed:", typeof e === "string" ? e : "");
      setPhase("idle");
      setToast(t("about.downloadFailed"));
      window.setTimeout(() => setToast(null), 3000);
      running.current = false;
    } finally {
      unlisten?.();
    }
  };
  const copyPath = async (path: string) => {
    try {
      await copyText(path);
      setCopied(true);
      window.setTimeout(() => setCopied(false), 1500);
    } catch (e) {
      console.error("[Settings] copy failed:", typeof e === "string" ? e : "");
    }
  };
  const pct = total ? Math.min(100, Math.round((done / total) * 100)) : 0;
  return (
    <div className="settings-dialog-backdrop" data-testid="update-dialog">
      <div className="settings-dialog" {...dialog} aria-labelledby="update-dialog-title">
        <h3 id="update-dialog-title">{t("about.updateAvailable")}</h3>
        <div>{`v${props.update.version}`} <span>{releaseDate(props.update.date)}</span></div>
        <div className="release-notes">
          {(props.update.body ?? "").split("\n").map((line, i) => (line.trim() ? <p key={i}>{line}</p> : <div key={i} className="gap" />))}
        </div>
        {phase === "downloading" ? (
          <div className="update-progress" data-testid="update-progress">
            <progress max={100} value={pct} /> {`${formatProgressBytes(done)} / ${formatProgressBytes(total ?? 0)} · ${pct}%`}
          </div>
        ) : null}
        {phase === "installing" ? <p data-testid="update-installing">{t("about.installing")}</p> : null}
        {phase === "kept" ? (
          <>
            <p data-testid="update-kept">{t(kept && !kept.opened ? "about.linux.downloadedNotOpened" : "about.linux.downloaded", { version: props.update.version })}</p>
            {kept && !kept.opened && kept.reason ? <p className="field-error" data-testid="update-folder-reason">{kept.reason}</p> : null}
            {kept ? (
              <div className="update-folder">
                {t("about.linux.folder")} <code data-testid="update-folder">{kept.folder}</code>{" "}
                <button type="button" data-testid="update-copy-folder" onClick={() => void copyPath(kept.folder)}>{copied ? t("common.copied") : t("about.copyPath")}</button>
              </div>
            ) : null}
          </>
        ) : null}
        <div className="settings-dialog-buttons">
          {phase === "kept" ? (
            <button type="button" className="primary" data-testid="update-close" onClick={props.onLater}>{t("common.close")}</button>
          ) : (
            <>
              <button type="button" disabled={phase !== "idle"} onClick={() => { setDone(0); setTotal(null); props.onLater(); }}>{t("about.later")}</button>
              <button type="button" className="primary" data-testid="update-now" data-autofocus disabled={phase !== "idle"} onClick={() => void start()}>{t(onLinux() ? "about.downloadButton" : "about.updateNowButton")}</button>
            </>
          )}
        </div>
      </div>
      <Toast message={toast} onClose={() => setToast(null)} />
    </div>
  );
}
