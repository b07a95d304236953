// The main window's usage events. Each one goes to the back end through
// send_analytics_event; the back end answers with "analytics-success" or
// "analytics-failed" later. An event is marked in local storage only once the
// back end confirms it: most events with the local day, so they go out at most
// once a day, and the once-only events with "true", so they go out once ever.
import type { CommandArgs, EventHandler, Unlisten } from "../../../runtime/ipc";

export interface UsageDeps {
  invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  get(key: string): string | null;
  set(key: string, value: string): void;
  now(): Date;
}

export type UsageExtra = Record<string, unknown> | null;

export const ONCE_ONLY_EVENTS: readonly string[] = ["ai_correction_enabled", "ai_correction_success"];
export const USER_ACTIVE_PERIOD_MS = 5 * 60_000;

const markKey = (name: string) => `analytics_${name}`;
const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : "");

// YYYY-MM-DD of the local day.
export function localDay(date: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

export class UsageEvents {
  private userId: Promise<string | null> | null = null;
  private idReads = 0;
  // Events handed to the back end whose outcome has not arrived yet.
  private readonly inFlight = new Set<string>();

  constructor(private readonly deps: UsageDeps) {}

  // Subscribes to the back end's outcomes; the result unsubscribes.
  async start(): Promise<Unlisten> {
    const offs = await Promise.all([
      this.deps.listen<{ event_name?: unknown }>("analytics-success", ({ payload }) => {
        if (typeof payload?.event_name === "string") this.confirmed(payload.event_name);
      }),
      this.deps.listen<{ event_name?: unknown; error?: unknown }>("analytics-failed", ({ payload }) => {
        if (typeof payload?.event_name !== "string") return;
        this.inFlight.delete(payload.event_name);
        console.warn(`[Analytics] ${payload.event_name} failed:`, typeof payload.error === "string" ? payload.error : "");
      }),
    ]);
    return () => offs.forEach((off) => off());
  }

  marked(name: string): boolean {
    const mark = this.deps.get(markKey(name));
    return ONCE_ONLY_EVENTS.includes(name) ? mark === "true" : mark === localDay(this.deps.now());
  }

  // Sends one event unless it is marked or already on its way; true when handed over.
  async send(name: string, extra: UsageExtra = null): Promise<boolean> {
    if (this.marked(name) || this.inFlight.has(name)) return false;
    const id = await this.anonymousId();
    if (!id || this.marked(name) || this.inFlight.has(name)) return false;
    this.inFlight.add(name);
    try {
      await this.deps.invoke("send_analytics_event", { eventName: name, extra });
      return true;
    } catch (e) {
      this.inFlight.delete(name);
      console.warn(`[Analytics] send_analytics_event failed:`, errText(e));
      return false;
    }
  }

  private confirmed(name: string): void {
    this.inFlight.delete(name);
    this.deps.set(markKey(name), ONCE_ONLY_EVENTS.includes(name) ? "true" : localDay(this.deps.now()));
  }

  // The anonymous id, read once; a missing one is read once more, then every
  // event is skipped.
  private anonymousId(): Promise<string | null> {
    if (!this.userId) {
      this.idReads += 1;
      this.userId = this.deps.invoke<unknown>("get_user_id").then(
        (id) => (typeof id === "string" && id ? id : null),
        (e) => {
          console.warn("[Analytics] get_user_id failed:", errText(e));
          return null;
        },
      );
      const read = this.userId;
      void read.then((id) => {
        if (!id && this.idReads < 2 && this.userId === read) this.userId = null;
      });
    }
    return this.userId;
  }
}

// The daily activity event with the history's total dictation time (of
// every record that did not fail), which the back end sums where it keeps
// the records.
export async function sendUserActive(usage: UsageEvents, deps: Pick<UsageDeps, "invoke">): Promise<boolean> {
  if (usage.marked("user_active")) return false;
  let total = 0;
  try {
    const answer = await deps.invoke<{ total_duration_ms?: unknown } | null>("get_transcription_totals");
    const sum = answer?.total_duration_ms;
    if (typeof sum === "number" && Number.isFinite(sum) && sum > 0) total = sum;
  } catch (e) {
    console.warn("[Analytics] get_transcription_totals failed:", errText(e));
  }
  return usage.send("user_active", { total_duration_ms: total });
}

type SettingsTree = Record<string, unknown>;

function keysOf(value: unknown): string[] {
  const keys = (value as { keys?: unknown } | null | undefined)?.keys;
  return Array.isArray(keys) ? keys.filter((k): k is string => typeof k === "string") : [];
}

// What "user_used" reports about the recording that just started.
export function userUsedExtra(mode: string, triggerSource: string | null, settings: SettingsTree): Record<string, unknown> {
  const mouse = triggerSource === "mouse";
  const keys = keysOf(mode === "Toggle" ? settings["freemode_hotkey"] : settings["recording_hotkey"]);
  const extra: Record<string, unknown> = {
    recording_mode: mode,
    hotkey: mouse ? "Middle Mouse Button" : keys.join("+"),
    trigger_type: mouse ? "mouse" : "keyboard",
  };
  const language = settings["language"];
  if (typeof language === "string" && language) {
    extra["language"] = language;
    extra["model_type"] = "sensevoice-small";
  }
  return extra;
}

// A recording started: "user_active", "user_used", then the once-only
// "ai_correction_enabled" while correction is on.
export async function sendRecordingStarted(usage: UsageEvents, deps: Pick<UsageDeps, "invoke">, settings: SettingsTree): Promise<void> {
  await sendUserActive(usage, deps);
  if (!usage.marked("user_used")) {
    const mode = await deps.invoke<unknown>("get_current_recording_mode").then(
      (m) => (typeof m === "string" ? m : "Unknown"),
      () => "Unknown",
    );
    const source = await deps.invoke<unknown>("get_last_trigger_source").then(
      (s) => (typeof s === "string" ? s : null),
      () => null,
    );
    await usage.send("user_used", userUsedExtra(mode, source, settings));
  }
  if (usage.marked("ai_correction_enabled")) return;
  const enabled = await deps.invoke<unknown>("check_ai_correction_status").then(
    (on) => on === true,
    () => false,
  );
  if (enabled) await usage.send("ai_correction_enabled");
}

interface AssistantRecord {
  record_type?: unknown;
  ai_token_usage?: { prompt_tokens?: unknown; completion_tokens?: unknown } | null;
  ai_duration_ms?: unknown;
  ai_model?: unknown;
}

// The "user_voice_assistant" extra of a new ZI Vavev record; null for other records.
export function voiceAssistantExtra(record: AssistantRecord | null | undefined): Record<string, unknown> | null {
  if (!record || record.record_type !== "voice_assistant") return null;
  return {
    input_tokens: record.ai_token_usage?.prompt_tokens ?? null,
    output_tokens: record.ai_token_usage?.completion_tokens ?? null,
    duration_ms: record.ai_duration_ms ?? null,
    model: record.ai_model ?? null,
  };
}
