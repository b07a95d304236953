// The agent run's timeline: configuration, messages, steps and trace entries.
import { useState } from "react";
import { t } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const list = (v: unknown): Obj[] => (Array.isArray(v) ? v.map(obj) : []);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export const TRIMMED_IMAGE_TEXT = "[image data removed - already processed by model]";

export interface TraceView {
  steps: number;
  messages: number;
  config: Obj | null;
  before: Obj[];
  perStep: Array<{ step: number; messages: Obj[]; llm: Obj[]; tools: Obj[]; runtime: Obj[] }>;
  llm: Obj[];
  tools: Obj[];
  runtime: Obj[];
  codex: Obj[];
  // The final reply when no assistant message carries it.
  final: Obj | null;
}

const stepOf = (e: Obj): number | null => num(e["iteration"]);

export function traceView(run: Obj): TraceView {
  const messages = list(run["messages"]);
  const finalText = str(run["final_text"] ?? run["final_response"]);
  const final = finalText && !messages.some((m) => m["role"] === "assistant" && str(m["text"]) === finalText) ? { role: "assistant", text: finalText } : null;
  const llm = list(run["llm_calls"] ?? run["llm_requests"]);
  const tools = list(run["tool_executions"]);
  const runtime = list(run["runtime_events"]);
  const codex = list(run["codex_events"]);
  const stepNumbers = [...messages, ...llm, ...tools, ...runtime].map(stepOf).filter((n): n is number => n !== null);
  const steps = Math.max(num(run["iterations"]) ?? 0, ...stepNumbers, 0);
  const perStep = [];
  for (let step = 1; step <= steps; step += 1) {
    perStep.push({
      step,
      messages: messages.filter((m) => stepOf(m) === step),
      llm: llm.filter((e) => stepOf(e) === step),
      tools: tools.filter((e) => stepOf(e) === step),
      runtime: runtime.filter((e) => stepOf(e) === step),
    });
  }
  return {
    steps,
    messages: messages.length + (final ? 1 : 0),
    final,
    config: run["config_snapshot"] ? obj(run["config_snapshot"]) : null,
    before: messages.filter((m) => stepOf(m) === null),
    perStep,
    llm: llm.filter((e) => stepOf(e) === null),
    tools: tools.filter((e) => stepOf(e) === null),
    runtime: runtime.filter((e) => stepOf(e) === null),
    codex,
  };
}

export function entryHeader(kind: "llm" | "tool" | "runtime" | "codex", entry: Obj, index: number, ungrouped: boolean): string {
  const parts = [`#${index + 1}`];
  const step = stepOf(entry);
  if (ungrouped && step !== null) parts.push(`Step ${step}`);
  const ms = num(entry["duration_ms"]);
  if (kind === "llm") {
    if (entry["phase"]) parts.push(str(entry["phase"]));
    if (num(entry["attempt"]) !== null) parts.push(`attempt ${entry["attempt"]}`);
    if (num(entry["status"]) !== null || str(entry["status"])) parts.push(`HTTP ${entry["status"]}`);
    if (ms !== null) parts.push(`${ms}ms`);
  } else if (kind === "tool") {
    if (entry["status"]) parts.push(str(entry["status"]));
    if (entry["tool_name"] ?? entry["name"]) parts.push(str(entry["tool_name"] ?? entry["name"]));
    if (ms !== null) parts.push(`${ms}ms`);
  } else if (kind === "runtime") {
    if (entry["event"] ?? entry["name"]) parts.push(str(entry["event"] ?? entry["name"]));
  } else {
    if (entry["direction"]) parts.push(str(entry["direction"]));
    if (entry["method"]) parts.push(str(entry["method"]));
    if (ms !== null) parts.push(`${ms}ms`);
  }
  return parts.join(" · ");
}

function prettyJson(value: unknown): string {
  if (typeof value !== "string") return JSON.stringify(value, null, 2);
  try {
    return JSON.stringify(JSON.parse(value), null, 2);
  } catch {
    return value;
  }
}

function Entry(props: { header: string; value: unknown }) {
  return (
    <details className="trace-entry">
      <summary>{props.header}</summary>
      <pre>{JSON.stringify(props.value, null, 2)}</pre>
    </details>
  );
}

function Message(props: { message: Obj }) {
  const role = str(props.message["role"]);
  const content = str(props.message["text"]);
  const label = role === "user" ? "User" : role === "tool" ? `Tool result · ${str(props.message["tool_name"])}` : "Assistant";
  const text = content === TRIMMED_IMAGE_TEXT ? t("transcription.history.trace.screenshotTrimmed") : content;
  const calls = list(props.message["tool_calls"]);
  return (
    <div className={`trace-message ${role}`}>
      <div className="trace-role">{label}</div>
      {role === "tool" ? <pre>{text}</pre> : <div className="trace-text">{text}</div>}
      {calls.map((call, i) => (
        <details key={i}>
          <summary>{`${str(call["name"])} · ${t("transcription.history.trace.requestParams")}`}</summary>
          <pre>{prettyJson(call["arguments_json"])}</pre>
        </details>
      ))}
    </div>
  );
}

function Entries(props: { kind: "llm" | "tool" | "runtime" | "codex"; entries: Obj[]; ungrouped: boolean }) {
  return (
    <>
      {props.entries.map((e, i) => (
        <Entry key={i} header={entryHeader(props.kind, e, i, props.ungrouped)} value={e} />
      ))}
    </>
  );
}

export function RunTraceViewer(props: { runId: string }) {
  const [open, setOpen] = useState(false);
  const [view, setView] = useState<TraceView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const toggle = () => {
    setOpen((v) => !v);
    if (view || loading) return;
    setLoading(true);
    invoke<Obj>("get_agent_run", { runId: props.runId }).then(
      (run) => setView(traceView(obj(run))),
      (reason) => setError(typeof reason === "string" ? reason : t("common.unknownError")),
    ).finally(() => setLoading(false));
  };
  const label = view ? t("transcription.history.trace.toggleCounted", { steps: view.steps, messages: view.messages }) : t("transcription.history.trace.toggle");
  return (
    <div className="trace-viewer" data-testid="trace-viewer">
      <button type="button" className="trace-toggle" onClick={toggle} aria-expanded={open}>{label}</button>
      {open ? (
        <div className="trace-body">
          {error ? <div className="trace-error">{error}</div> : null}
          {loading ? <div>{t("common.loading")}</div> : null}
          {view ? (
            <>
              {view.config ? <Entry header={`${t("transcription.history.trace.runtimeConfig")} · ${str(view.config["provider"])} · ${str(view.config["model"])}`} value={view.config} /> : null}
              {view.before.map((m, i) => <Message key={i} message={m} />)}
              {view.perStep.map((s) => (
                <div className="trace-step" key={s.step}>
                  <h4>{`Step ${s.step}`}</h4>
                  {s.messages.map((m, i) => <Message key={i} message={m} />)}
                  <Entries kind="llm" entries={s.llm} ungrouped={false} />
                  <Entries kind="tool" entries={s.tools} ungrouped={false} />
                  <Entries kind="runtime" entries={s.runtime} ungrouped={false} />
                </div>
              ))}
              <Entries kind="llm" entries={view.llm} ungrouped />
              <Entries kind="tool" entries={view.tools} ungrouped />
              <Entries kind="runtime" entries={view.runtime} ungrouped />
              {view.final ? <Message message={view.final} /> : null}
              {view.codex.length ? (
                <div className="trace-codex">
                  <h4>{t("transcription.history.trace.codexEvents")}</h4>
                  <Entries kind="codex" entries={view.codex} ungrouped />
                </div>
              ) : null}
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
