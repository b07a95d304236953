import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { startPage } from "../../runtime/page";
import { t } from "../../runtime/i18n";
import { emit, errorText, invoke, listen, type Unlisten } from "../../runtime/ipc";
import { currentWindow } from "../../plugins/window";
import {
  autoCloseMs,
  hintKeyName,
  llmMissing,
  llmNoticeTexts,
  type LlmMissing,
  DEFAULT_HINT_KEY,
  normaliseAgentMessage,
  parseAsrErrorPayload,
  SHOW_EVENTS,
  shownError,
  type NotificationKind,
} from "./logic";
import { CheckCircleIcon, CopyIcon, ExclamationCircleIcon, InfoCircleIcon, WarningTriangleIcon, XIcon } from "../../controls/icons";
import "./notification.css";

type PermissionKind = "microphone" | "accessibility";

const log = (what: string) => (error: unknown) => console.error(`[Notification] ${what}:`, error);

const COMPACT = new Set<NotificationKind>(["asr-error", "microphone-error", "device-error", "sound-server-error", "permission-required", "microphone-permission-required", "llm-error"]);
const TOAST = new Set<NotificationKind>(["warning", "ended", "onboarding-shortpress-hint"]);
const NOTICE = new Set<NotificationKind>(["llm-not-configured", "asr-not-configured", "agent-notify", "agent-notify-warning", "agent-notify-error", "history-waiting", "history-saved"]);

const TITLES: Record<NotificationKind, string> = {
  warning: "notification.recordingWarning",
  ended: "notification.recordingEnded",
  "microphone-error": "notification.noSpeechDetected",
  "device-error": "notification.noAudioDevice",
  "sound-server-error": "notification.soundServerTitle",
  "permission-required": "notification.accessibilityRequired",
  "microphone-permission-required": "notification.microphoneRequired",
  "asr-error": "notification.asrError",
  "asr-not-configured": "notification.asrNotConfigured",
  "llm-not-configured": "notification.llmNotConfigured",
  "onboarding-shortpress-hint": "notification.shortpressHintTitle",
  "llm-error": "notification.llmError",
  "agent-notify": "notification.agentNotifyTitle",
  "agent-notify-warning": "notification.agentNotifyIncompleteTitle",
  "agent-notify-error": "notification.agentNotifyFailedTitle",
  "history-waiting": "notification.historyWaitingTitle",
  "history-saved": "notification.historySavedTitle",
  "task-busy": "notification.taskBusyTitle",
};

const AGENT_DEFAULTS: Partial<Record<NotificationKind, string>> = {
  "agent-notify": "notification.agentNotifyDefault",
  "agent-notify-warning": "notification.agentNotifyIncompleteDefault",
  "agent-notify-error": "notification.agentNotifyFailedDefault",
  "history-waiting": "notification.historyWaitingDefault",
  "history-saved": "notification.historySavedDefault",
};

function CountdownRing({ ms, round }: { ms: number; round: number }) {
  return (
    <svg key={round} className="notification-ring" width="28" height="28" viewBox="0 0 28 28" data-round={round} aria-hidden="true">
      <circle className="notification-ring-track" cx="14" cy="14" r="12" />
      <circle className="notification-ring-progress" cx="14" cy="14" r="12" strokeDasharray="75.4" style={{ animationDuration: `${ms}ms` }} />
    </svg>
  );
}

function NotificationPage() {
  const [kind, setKindState] = useState<NotificationKind | null>(null);
  const [device, setDevice] = useState<string | null>(null);
  const [retryRecord, setRetryRecordState] = useState<string | null>(null);
  const [errorMessage, setErrorMessage] = useState("");
  const [retrying, setRetrying] = useState(false);
  const [retrySucceeded, setRetrySucceeded] = useState(false);
  const [retryText, setRetryText] = useState<string | null>(null);
  const [keyName, setKeyName] = useState("");
  const [agentMessage, setAgentMessage] = useState("");
  const [llmTexts, setLlmTexts] = useState(llmNoticeTexts(null));
  const [countdown, setCountdown] = useState<number | null>(null);
  const [round, setRound] = useState(0);

  const kindRef = useRef<NotificationKind | null>(null);
  // Raised by every card shown, so that a late answer leaves a newer card alone.
  const shown = useRef(0);
  const retryRef = useRef<string | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const polling = useRef<ReturnType<typeof setInterval> | null>(null);

  const setKind = (next: NotificationKind | null) => {
    kindRef.current = next;
    setKindState(next);
  };
  const setRetryRecord = (next: string | null) => {
    retryRef.current = next;
    setRetryRecordState(next);
  };

  const clearCountdown = () => {
    if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    closeTimer.current = null;
    setCountdown(null);
  };

  const stopPolling = () => {
    if (polling.current !== null) clearInterval(polling.current);
    polling.current = null;
  };

  const close = () => {
    clearCountdown();
    stopPolling();
    currentWindow.hide().then(() => {
      setKind(null);
      setRetrySucceeded(false);
      setRetryText(null);
      setErrorMessage("");
    }, log("Failed to hide the window"));
  };
  const closeRef = useRef(close);
  closeRef.current = close;

  const startCountdown = (ms: number) => {
    if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    setCountdown(ms);
    setRound((r) => r + 1);
    closeTimer.current = setTimeout(() => {
      closeTimer.current = null;
      closeRef.current();
    }, ms);
  };

  const applyAutoClose = (next: NotificationKind, hasRetryRecord = false) => {
    const ms = autoCloseMs(next, hasRetryRecord);
    if (ms === null) clearCountdown();
    else startCountdown(ms);
  };

  const startPolling = (what: PermissionKind) => {
    stopPolling();
    const check = () => {
      const satisfied =
        what === "microphone"
          ? invoke<string>("get_microphone_permission_status").then((status) => status === "authorized")
          : invoke<boolean>("check_accessibility_permission").then((granted) => granted === true);
      satisfied.then((ok) => {
        if (!ok || polling.current === null) return;
        stopPolling();
        emit(what === "microphone" ? "microphone-permission-granted" : "accessibility-permission-granted").catch(log("Failed to announce the permission"));
        invoke("hide_notification_window").catch(log("Failed to hide the notification window"));
        setKind(null);
      }, log("Permission check failed"));
    };
    polling.current = setInterval(check, 1000);
    check();
  };

  const onShow = (event: string, payload: unknown) => {
    const entry = SHOW_EVENTS.find(([name]) => name === event);
    if (!entry) return;
    const next = entry[1];
    // The news that kept dictations are in the history never replaces
    // another card: it follows only the one that said they wait.
    const current = kindRef.current;
    if (next === "history-saved" && current !== null && current !== "history-waiting" && current !== "history-saved") return;
    if (next !== "task-busy" || kindRef.current === null) shown.current += 1;
    switch (next) {
      case "warning":
      case "asr-not-configured":
        setKind(next);
        applyAutoClose(next);
        break;
      case "ended":
      case "device-error":
        clearCountdown();
        setKind(next);
        break;
      case "microphone-error":
        clearCountdown();
        setDevice(typeof payload === "string" ? payload : null);
        setKind(next);
        break;
      case "sound-server-error":
        clearCountdown();
        setErrorMessage(typeof payload === "string" ? payload : "");
        setKind(next);
        break;
      case "permission-required":
        clearCountdown();
        setKind(next);
        invoke("open_accessibility_settings").catch(log("Failed to open accessibility settings"));
        startPolling("accessibility");
        break;
      case "microphone-permission-required":
        clearCountdown();
        setKind(next);
        invoke<string>("get_microphone_permission_status").then((status) => {
          if (status === "denied" || status === "restricted") invoke("open_microphone_settings").catch(log("Failed to open microphone settings"));
        }, log("Failed to read the microphone permission"));
        startPolling("microphone");
        break;
      case "asr-error": {
        clearCountdown();
        setRetrySucceeded(false);
        setRetryText(null);
        setRetrying(false);
        const parsed = parseAsrErrorPayload(payload);
        setRetryRecord(parsed.recordId);
        setErrorMessage(parsed.errorMessage);
        setKind(next);
        applyAutoClose(next, parsed.recordId !== null);
        break;
      }
      case "llm-not-configured": {
        clearCountdown();
        let onboarded = false;
        try {
          onboarded = window.localStorage.getItem("hasCompletedOnboarding") === "true";
        } catch {
          onboarded = false;
        }
        if (onboarded) {
          // The card names what is missing, as the settings tell it.
          const card = shown.current;
          const showWith = (missing: LlmMissing | null) => {
            if (shown.current !== card) return;
            setLlmTexts(llmNoticeTexts(missing));
            setKind("llm-not-configured");
          };
          invoke("get_config").then(
            (config) => showWith(llmMissing(config)),
            (error: unknown) => {
              log("Failed to read the model settings")(error);
              showWith(null);
            },
          );
          break;
        }
        setKeyName("");
        setKind("onboarding-shortpress-hint");
        applyAutoClose("onboarding-shortpress-hint");
        invoke("get_config").then(
          (config) => setKeyName(hintKeyName(config)),
          (error: unknown) => {
            log("Failed to read the hotkey")(error);
            setKeyName(DEFAULT_HINT_KEY);
          },
        );
        break;
      }
      case "llm-error":
        clearCountdown();
        setErrorMessage(typeof payload === "string" ? payload : "");
        setKind(next);
        applyAutoClose(next);
        break;
      case "agent-notify":
      case "agent-notify-warning":
      case "agent-notify-error":
        clearCountdown();
        setAgentMessage(normaliseAgentMessage(payload));
        setKind(next);
        applyAutoClose(next);
        break;
      case "history-waiting":
      case "history-saved":
        clearCountdown();
        setAgentMessage(normaliseAgentMessage(payload));
        setKind(next);
        applyAutoClose(next);
        break;
      case "task-busy":
        if (kindRef.current !== null && kindRef.current !== "task-busy") return;
        clearCountdown();
        setKind(next);
        applyAutoClose(next);
        break;
      default:
        break;
    }
  };

  const onStatus = (payload: unknown) => {
    if (kindRef.current !== "task-busy") return;
    if (payload === "idle" || payload === "cancelled" || payload === "recording") close();
  };

  const onRecordUpdated = (payload: unknown) => {
    const record = payload && typeof payload === "object" ? (payload as Record<string, unknown>) : null;
    if (!record || retryRef.current === null || record["id"] !== retryRef.current) return;
    setRetrying(false);
    if (record["status"] === "success") {
      setRetrySucceeded(true);
      setRetryText(typeof record["text"] === "string" ? record["text"] : "");
    } else {
      setRetrySucceeded(false);
      const message = record["error_message"];
      setErrorMessage(typeof message === "string" && message !== "" ? message : t("notification.retryFailed"));
    }
  };

  const handlers = useRef({ onShow, onStatus, onRecordUpdated });
  handlers.current = { onShow, onStatus, onRecordUpdated };

  useEffect(() => {
    document.body.style.background = "transparent";
    let ended = false;
    const offs: Unlisten[] = [];
    const keep = (pending: Promise<Unlisten>) =>
      pending.then((off) => {
        if (ended) off();
        else offs.push(off);
      });
    for (const [name] of SHOW_EVENTS) keep(listen(name, ({ payload }) => handlers.current.onShow(name, payload)));
    keep(listen("recording-status-changed", ({ payload }) => handlers.current.onStatus(payload)));
    keep(listen("transcription-updated", ({ payload }) => handlers.current.onRecordUpdated(payload)));
    return () => {
      ended = true;
      offs.forEach((off) => off());
      if (closeTimer.current !== null) clearTimeout(closeTimer.current);
      if (polling.current !== null) clearInterval(polling.current);
    };
  }, []);

  const showMainThen = useCallback(async (payload: unknown) => {
    await invoke("show_main_window").catch(log("Failed to show the main window"));
    await emit("navigate-to-page", payload).catch(log("Failed to navigate"));
    closeRef.current();
  }, []);

  const retry = () => {
    const record = retryRef.current;
    if (record === null) return;
    setRetrying(true);
    invoke("retry_transcription", { recordId: record }).catch((error: unknown) => {
      setRetrying(false);
      const message = errorText(error);
      setTimeout(() => {
        if (kindRef.current === "asr-error") setErrorMessage(message);
      }, 0);
    });
  };

  const copy = () => {
    const value = retryText ?? "";
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(value))
      .catch(log("Failed to copy the text"))
      .finally(() => closeRef.current());
  };

  const cancelTask = () => {
    invoke("cancel_recording")
      .catch((error: unknown) => console.warn("[Notification] Failed to cancel the task:", error))
      .finally(() => closeRef.current());
  };

  if (kind === null) return <div className="notification-root" data-testid="notification-root" data-kind="" />;

  const closeButton = (small: boolean) => (
    <button type="button" className="notification-close" title={t("common.close")} aria-label={t("common.close")} data-testid="notification-close" onClick={close}>
      {countdown !== null && <CountdownRing ms={countdown} round={round} />}
      <XIcon size={small ? 14 : 16} />
    </button>
  );

  let card: ReactNode;
  if (kind === "asr-error" && retrySucceeded && retryText) {
    card = (
      <div className="notification-card standard retry-success" data-card="retry-success">
        {closeButton(false)}
        <div className="notification-header">
          <CheckCircleIcon size={20} color="#22C55E" />
          <span className="notification-title">{t("notification.retrySuccess")}</span>
        </div>
        <p className="notification-message notification-retry-text">{retryText}</p>
        <div className="notification-buttons">
          <button type="button" className="notification-button" onClick={copy}>
            <CopyIcon size={14} />
            {t("notification.copyResult")}
          </button>
        </div>
      </div>
    );
  } else if (NOTICE.has(kind)) {
    const notConfigured = kind === "llm-not-configured" || kind === "asr-not-configured";
    const message = notConfigured
      ? t(kind === "llm-not-configured" ? llmTexts.message : "notification.asrNotConfiguredDetail")
      : agentMessage || t(AGENT_DEFAULTS[kind] ?? "notification.agentNotifyDefault");
    const done = kind === "agent-notify" || kind === "history-saved";
    const tone = done ? "green" : kind === "agent-notify-error" ? "red" : "amber";
    card = (
      <div className="notification-card notice" data-card="notice">
        {closeButton(false)}
        <span className={`notification-notice-icon ${tone}`}>
          {done ? (
            <svg width="18" height="18" viewBox="0 0 24 24" aria-hidden="true">
              <path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" strokeWidth="2.4" strokeLinecap="round" strokeLinejoin="round" />
            </svg>
          ) : notConfigured || kind === "history-waiting" ? (
            <span className="notification-notice-i">i</span>
          ) : (
            <ExclamationCircleIcon size={20} color="currentColor" />
          )}
        </span>
        <span className="notification-title">{t(kind === "llm-not-configured" ? llmTexts.title : TITLES[kind])}</span>
        <p className="notification-message">{message}</p>
        {notConfigured && (
          <div className="notification-buttons">
            <button type="button" className="notification-button light" onClick={() => void showMainThen("model")}>
              {t("notification.configureModels")}
            </button>
          </div>
        )}
      </div>
    );
  } else if (kind === "task-busy") {
    card = (
      <div className="notification-card task-busy" data-card="task-busy">
        {closeButton(true)}
        <div className="notification-header">
          <WarningTriangleIcon size={16} color="#fbbf24" />
          <span className="notification-title">{t("notification.taskBusyTitle")}</span>
        </div>
        <div className="notification-task-busy-row">
          <p className="notification-task-busy-body">
            {t("notification.taskBusyBodyPrefix")} <kbd className="notification-key">Esc</kbd> {t("notification.taskBusyBodySuffix")}
          </p>
          <button type="button" className="notification-button task-busy-cancel" onClick={cancelTask}>
            {t("notification.taskBusyCancel")}
          </button>
        </div>
      </div>
    );
  } else {
    let message = "";
    const buttons: ReactNode[] = [];
    switch (kind) {
      case "warning":
        message = t("notification.recordingWarningDetail");
        break;
      case "ended":
        message = t("notification.recordingEndedDetail");
        break;
      case "microphone-error":
      case "device-error":
      case "sound-server-error":
        message =
          kind === "microphone-error"
            ? t("notification.noSpeechDetail", { device: device ?? undefined })
            : kind === "sound-server-error"
              ? t("notification.soundServerDetail", { reason: shownError(errorMessage, t("notification.soundServerNoReason")) })
              : t("notification.noAudioDeviceDetail");
        // A sound server that does not answer is not mended from the
        // microphone settings: that card says what to do and has no button.
        if (kind !== "sound-server-error") {
          buttons.push(
            <button key="check" type="button" className="notification-button" onClick={() => void showMainThen({ page: "settings", section: "recording" })}>
              {t("notification.checkMicrophone")}
            </button>,
          );
        }
        break;
      case "permission-required":
      case "microphone-permission-required": {
        const accessibility = kind === "permission-required";
        message = t(accessibility ? "notification.accessibilityDetail" : "notification.microphoneDetail");
        const open = () =>
          invoke(accessibility ? "open_accessibility_settings" : "open_microphone_settings").catch(log("Failed to open the system settings"));
        buttons.push(
          <button key="open" type="button" className="notification-button" onClick={open}>
            {t("notification.openSettings")}
          </button>,
        );
        break;
      }
      case "asr-error":
        message = shownError(errorMessage, t("notification.asrErrorDetail"));
        if (retryRecord !== null) {
          buttons.push(
            <button key="retry" type="button" className="notification-button" data-testid="notification-retry" disabled={retrying} onClick={retry}>
              {t(retrying ? "notification.retrying" : "transcription.history.retryTranscription")}
            </button>,
          );
        }
        break;
      case "llm-error":
        message = shownError(errorMessage, t("notification.llmErrorDetail"));
        break;
      case "onboarding-shortpress-hint":
        message = t("notification.shortpressHintDetail", { keyName });
        break;
      default:
        break;
    }
    const size = COMPACT.has(kind) ? " compact" : TOAST.has(kind) ? " toast" : "";
    card = (
      <div className={`notification-card standard${size}`} data-card={size ? size.trim() : "standard"}>
        {closeButton(false)}
        <div className="notification-header">
          {kind === "llm-error" ? <ExclamationCircleIcon size={20} color="#EF4444" /> : <InfoCircleIcon size={20} color="#F59E0B" />}
          <span className="notification-title">{t(TITLES[kind])}</span>
        </div>
        <p className="notification-message">{message}</p>
        {buttons.length > 0 && <div className="notification-buttons">{buttons}</div>}
      </div>
    );
  }

  return (
    <div className="notification-root" data-testid="notification-root" data-kind={kind}>
      {card}
    </div>
  );
}

startPage("notification", <NotificationPage />);
