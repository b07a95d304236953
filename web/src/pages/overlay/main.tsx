import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { startPage } from "../../runtime/page";
import { t } from "../../runtime/i18n";
import { invoke, listen, type Unlisten } from "../../runtime/ipc";
import { useEvent } from "../../runtime/useEvent";
import { isLoud, processingBackground, processingProgress, VOICE_HOLD_MS } from "./logic";
import "./overlay.css";

type FunctionKind = "input" | "assistant";

interface FunctionPayload {
  function?: unknown;
  aiEnabled?: unknown;
}

function OverlayPage() {
  const [status, setStatusState] = useState("idle");
  const [fn, setFn] = useState<FunctionKind>("input");
  const [aiEnabled, setAiEnabled] = useState(false);
  const [voiceActive, setVoiceActive] = useState(false);
  const [progress, setProgress] = useState(0);
  const monitoring = useRef(false);

  const setStatus = useCallback((next: string) => {
    setStatusState(next);
    if (next !== "processing") setProgress(0);
  }, []);

  useEffect(() => {
    document.body.classList.add("overlay-window");
    let ended = false;
    invoke<string>("get_recording_status").then(
      (value) => {
        if (!ended && typeof value === "string") setStatus(value);
      },
      (error: unknown) => console.error("[Overlay] Failed to get initial status:", error),
    );
    return () => {
      ended = true;
      document.body.classList.remove("overlay-window");
    };
  }, [setStatus]);

  useEvent<unknown>("recording-status-changed", ({ payload }) => {
    if (typeof payload === "string") setStatus(payload);
  });
  useEvent<FunctionPayload | null>("active-function-changed", ({ payload }) => {
    if (!payload || typeof payload !== "object") return;
    setFn(payload.function === "assistant" ? "assistant" : "input");
    setAiEnabled(payload.aiEnabled === true);
  });
  useEvent("recording-warning", () => {
    invoke("show_notification_window", { notificationType: "warning" }).catch((error: unknown) =>
      console.error("[Overlay] Failed to show notification window:", error),
    );
  });
  useEvent("recording-limit-reached", () => {
    invoke("show_notification_window", { notificationType: "ended" })
      .then(() => invoke("finish_recording"))
      .catch((error: unknown) => console.error("[Overlay] Failed to handle recording limit:", error));
  });

  // Level meter: the monitor runs while recording; loud levels keep the bars
  // moving until the hold after the last one runs out.
  useEffect(() => {
    if (status !== "recording") {
      if (monitoring.current) {
        invoke("stop_volume_monitoring").then(
          () => {
            monitoring.current = false;
          },
          (error: unknown) => console.error("[Overlay] Failed to stop volume monitoring:", error),
        );
      }
      return undefined;
    }
    if (!monitoring.current) {
      invoke("start_volume_monitoring", { deviceId: "default" }).then(
        () => {
          monitoring.current = true;
        },
        (error: unknown) => console.error("[Overlay] Failed to start volume monitoring:", error),
      );
    }
    let active = true;
    let unlisten: Unlisten | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    void listen<{ rms_level?: unknown } | null>("real-time-volume", ({ payload }) => {
      if (!active || !payload || !isLoud(payload.rms_level)) return;
      setVoiceActive(true);
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        if (active) setVoiceActive(false);
      }, VOICE_HOLD_MS);
    }).then((off) => {
      if (active) unlisten = off;
      else off();
    });
    return () => {
      active = false;
      unlisten?.();
      if (timer !== null) clearTimeout(timer);
      setVoiceActive(false);
    };
  }, [status]);

  // Processing fill: eased on animation frames until the status changes.
  useEffect(() => {
    if (status !== "processing") return undefined;
    setProgress(0);
    const start = performance.now();
    let frame = 0;
    const step = () => {
      setProgress(processingProgress(performance.now() - start));
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [status]);

  const undo = () => {
    invoke("undo_cancel_task").catch((error: unknown) => console.warn("[Overlay] Undo failed:", error));
  };

  const visible = status !== "idle";
  const processing = status === "processing";
  const frameClass = ["overlay-frame", `function-${fn}`, processing ? "is-processing" : ""].filter(Boolean).join(" ");
  const capsuleClass = ["overlay-capsule", `status-${status}`, fn === "input" && !processing ? "bordered" : ""].filter(Boolean).join(" ");
  const capsuleStyle = processing ? ({ "--overlay-processing-background": processingBackground(progress) } as CSSProperties) : undefined;

  return (
    <div className={`overlay-container${visible ? " visible" : ""}`} data-testid="overlay-root" data-status={status}>
      {visible && (
        <div className={frameClass} data-testid="overlay-frame">
          <div className={capsuleClass} style={capsuleStyle} data-testid="overlay-capsule">
            {status === "recording" && (
              <>
                <span className="overlay-label">{t(fn === "assistant" ? "overlay.voiceAssistant" : "overlay.voiceInput")}</span>
                <span className="overlay-divider" />
                <span className={`overlay-bars${voiceActive ? " active" : ""}`} data-testid="overlay-bars">
                  <span className="overlay-bar" />
                  <span className="overlay-bar" />
                  <span className="overlay-bar" />
                  <span className="overlay-bar" />
                </span>
              </>
            )}
            {processing && (
              <span className="overlay-processing-text">{t(fn === "assistant" || aiEnabled ? "overlay.thinking" : "overlay.transcribing")}</span>
            )}
            {status === "cancelled" && (
              <>
                <span className="overlay-label">{t("overlay.cancelTask")}</span>
                <button type="button" className="overlay-undo" onClick={undo}>
                  {t("overlay.undo")}
                </button>
                <span className="overlay-countdown">
                  <span className="overlay-countdown-bar" />
                </span>
              </>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

startPage("overlay", <OverlayPage />);
