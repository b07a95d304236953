import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { startPage } from "../../runtime/page";
import { t } from "../../runtime/i18n";
import { invoke } from "../../runtime/ipc";
import { useEvent } from "../../runtime/useEvent";
import { acceptsProfile, ACTIVE_STATUSES, CLOSE_DELAY_MS, isCancelledEntry, LISTED_TYPES, seconds, text, type AgentEvent, type Entry, type PlanStep } from "./logic";
import "./agent-log.css";

const STATUS_LABELS: Record<string, string> = {
  cancelling: "agentLog.status.cancelling",
  thinking: "agentLog.status.thinking",
  tool_running: "agentLog.status.toolRunning",
  retrying: "agentLog.status.retrying",
  compacting: "agentLog.status.compacting",
};

function hideWindow(): void {
  invoke("hide_agent_log_window").catch(() => {});
}

function PlanEntry({ event }: { event: AgentEvent }) {
  const steps = Array.isArray(event.steps) ? (event.steps as PlanStep[]) : [];
  const explanation = text(event.explanation);
  return (
    <div className="agent-log-plan">
      {steps.map((step, index) => {
        const state = step?.status === "completed" ? "completed" : step?.status === "in_progress" ? "in-progress" : "pending";
        const marker = state === "completed" ? "✓" : state === "in-progress" ? "→" : "○";
        return (
          <div key={index} className={`agent-log-plan-step ${state}`}>
            <span className="agent-log-plan-marker">{marker}</span>
            <span>{text(step?.step)}</span>
          </div>
        );
      })}
      {explanation && <div className="agent-log-plan-explanation">{explanation}</div>}
    </div>
  );
}

function EntryLine({ entry }: { entry: Entry }) {
  const event = entry.event;
  const type = text(event.type);
  let icon = "";
  let kind = "";
  let content: React.ReactNode = null;
  switch (type) {
    case "task_start":
      [icon, kind, content] = ["▶", "task", text(event.task)];
      break;
    case "iteration_start":
      [icon, kind, content] = ["●", "step", `Step ${text(event.iteration)}/${text(event.max_iterations)}`];
      break;
    case "thinking_complete":
      [icon, kind, content] = ["◉", "thinking", seconds(event.duration_ms)];
      break;
    case "tool_activity":
      [icon, kind, content] = [">", "tool", text(event.title) || text(event.tool)];
      break;
    case "tool_call_start":
      [icon, kind, content] = [">", "tool", text(event.tool)];
      break;
    case "tool_executing":
      [icon, kind, content] = [">", "tool", text(event.title)];
      break;
    case "tool_result": {
      const duration = event.duration_ms !== undefined && event.duration_ms !== null ? ` · ${seconds(event.duration_ms)}` : "";
      const preview = event.preview !== undefined && event.preview !== null ? text(event.preview) : null;
      icon = "✓";
      kind = "result";
      content = (
        <>
          <span>{text(event.title) + duration}</span>
          {preview !== null && <pre className="agent-log-preview">{preview}</pre>}
        </>
      );
      break;
    }
    case "tool_error":
      [icon, kind, content] = ["✗", "tool-error", text(event.error)];
      break;
    case "completed":
      [icon, kind, content] = ["✓", "completed", text(event.message)];
      break;
    case "status_change":
      if (event.status !== "cancelled") return null;
      [icon, kind, content] = ["■", "cancelled", t("agentLog.cancelled")];
      break;
    case "plan_update":
      [icon, kind, content] = ["📋", "plan", <PlanEntry event={event} />];
      break;
    case "error":
      [icon, kind, content] = ["✗", "error", text(event.message)];
      break;
    default:
      return null;
  }
  return (
    <div className={`agent-log-entry entry-${kind}`} data-type={type}>
      <span className="agent-log-icon">{icon}</span>
      <div className="agent-log-content">{content}</div>
    </div>
  );
}

function AgentLogPage() {
  const [entries, setEntries] = useState<Entry[]>([]);
  const [status, setStatus] = useState("idle");
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const active = ACTIVE_STATUSES.has(status);

  useEffect(() => {
    document.body.style.background = "transparent";
  }, []);

  const cancelClose = useCallback(() => {
    if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    closeTimer.current = null;
  }, []);

  const closeNow = useCallback(() => {
    cancelClose();
    setEntries([]);
    setStatus("idle");
    hideWindow();
  }, [cancelClose]);

  const startDelayedClose = useCallback(() => {
    cancelClose();
    closeTimer.current = setTimeout(() => {
      closeTimer.current = null;
      setEntries([]);
      setStatus("idle");
      hideWindow();
    }, CLOSE_DELAY_MS);
  }, [cancelClose]);

  useEffect(() => cancelClose, [cancelClose]);

  useEvent<AgentEvent | null>("agent-event", ({ payload }) => {
    if (!payload || typeof payload !== "object" || !acceptsProfile(payload)) return;
    const entry: Entry = { at: Date.now(), event: payload };
    const type = payload.type;
    if (type === "task_start") {
      cancelClose();
      setStatus("thinking");
      setEntries([entry]);
    } else if (type === "status_change") {
      if (typeof payload.status !== "string") return;
      setStatus(payload.status);
      if (payload.status === "cancelled") {
        setEntries((list) => (isCancelledEntry(list[list.length - 1]) ? list : [...list, entry]));
        startDelayedClose();
      } else {
        cancelClose();
      }
    } else if (type === "plan_update") {
      setEntries((list) => [...list.filter((e) => e.event.type !== "plan_update"), entry]);
    } else if (typeof type === "string" && LISTED_TYPES.has(type)) {
      setEntries((list) => [...list, entry]);
    }
  });

  useEvent("agent-cancel-requested", () => {
    cancelClose();
    setStatus("cancelling");
  });

  useLayoutEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [entries]);

  const cancel = () => {
    setStatus("cancelling");
    invoke("cancel_agent").catch(() => {});
  };

  const label = STATUS_LABELS[status];
  return (
    <div className="agent-log-panel" data-testid="agent-log-root" data-status={status}>
      <div className="agent-log-header">
        <div className="agent-log-header-left">
          {active && <span className="agent-log-dot" />}
          <span className="agent-log-title">Agent</span>
          {active && label && <span className="agent-log-status">{t(label)}</span>}
        </div>
        <div className="agent-log-header-right">
          {active && (
            <button type="button" className="agent-log-cancel" title={t("agentLog.cancel")} aria-label={t("agentLog.cancel")} data-testid="agent-log-cancel" onClick={cancel}>
              <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
                <rect x="1" y="1" width="8" height="8" rx="1" fill="currentColor" />
              </svg>
            </button>
          )}
          <button type="button" className="agent-log-close" title={t("agentLog.close")} aria-label={t("agentLog.close")} data-testid="agent-log-close" onClick={closeNow}>
            <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
              <path d="M3.5 3.5l7 7M10.5 3.5l-7 7" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
            </svg>
          </button>
        </div>
      </div>
      <div className="agent-log-list" ref={listRef} data-testid="agent-log-list">
        {entries.map((entry, index) => (
          <EntryLine key={`${entry.at}-${index}`} entry={entry} />
        ))}
      </div>
    </div>
  );
}

startPage("agent-log", <AgentLogPage />);
