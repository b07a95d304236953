// The agent log's list: which events are taken and how each changes the list.

export const CLOSE_DELAY_MS = 1200;
export const ACTIVE_STATUSES = new Set(["thinking", "tool_running", "retrying", "compacting", "cancelling"]);
export const LISTED_TYPES = new Set([
  "task_start",
  "tool_call_start",
  "tool_executing",
  "tool_activity",
  "tool_result",
  "tool_error",
  "iteration_start",
  "thinking_complete",
  "completed",
  "error",
  "plan_update",
]);

export interface PlanStep {
  step?: unknown;
  status?: unknown;
}

export interface AgentEvent {
  type?: unknown;
  profile?: unknown;
  task?: unknown;
  status?: unknown;
  iteration?: unknown;
  max_iterations?: unknown;
  duration_ms?: unknown;
  title?: unknown;
  tool?: unknown;
  preview?: unknown;
  error?: unknown;
  message?: unknown;
  steps?: unknown;
  explanation?: unknown;
}

export interface Entry {
  at: number;
  event: AgentEvent;
}

export function acceptsProfile(event: AgentEvent): boolean {
  return event.profile === undefined || event.profile === null || event.profile === "voice_assistant";
}

export function seconds(durationMs: unknown): string {
  const ms = typeof durationMs === "number" && Number.isFinite(durationMs) ? durationMs : 0;
  return `${(ms / 1000).toFixed(1)}s`;
}

export function text(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : String(value);
}

export function isCancelledEntry(entry: Entry | undefined): boolean {
  return !!entry && entry.event.type === "status_change" && entry.event.status === "cancelled";
}
