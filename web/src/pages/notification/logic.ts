// Pure pieces of the notification page: kinds, auto-close times, payload
// reading and the texts that depend on them.

import { shownText } from "../../runtime/fixedTexts";
import { modelConfigured, modelEnabled, obj } from "../main/models/rules";

export type NotificationKind =
  | "warning"
  | "ended"
  | "microphone-error"
  | "device-error"
  | "sound-server-error"
  | "permission-required"
  | "microphone-permission-required"
  | "asr-error"
  | "asr-not-configured"
  | "llm-not-configured"
  | "onboarding-shortpress-hint"
  | "llm-error"
  | "agent-notify"
  | "agent-notify-warning"
  | "agent-notify-error"
  | "history-waiting"
  | "history-saved"
  | "task-busy";

const AUTO_CLOSE_MS: Partial<Record<NotificationKind, number>> = {
  warning: 5000,
  "asr-error": 5000,
  "asr-not-configured": 5000,
  "onboarding-shortpress-hint": 5000,
  "llm-error": 5000,
  "agent-notify": 5000,
  "agent-notify-warning": 5000,
  "agent-notify-error": 5000,
  "history-saved": 5000,
  "task-busy": 4000,
};

// The auto-close time of a kind; an "asr-error" card that can retry stays.
export function autoCloseMs(kind: NotificationKind, hasRetryRecord = false): number | null {
  if (kind === "asr-error" && hasRetryRecord) return null;
  return AUTO_CLOSE_MS[kind] ?? null;
}

// An agent message as the card shows it: runs of white space made one blank,
// and never cut (the window is as tall as the text needs, and the card
// scrolls what does not fit).
export function normaliseAgentMessage(payload: unknown): string {
  const raw = typeof payload === "string" ? payload : "";
  return raw.trim().replace(/\s+/g, " ");
}

// A history record id as the back end writes it.
const RECORD_ID = /^[A-Za-z0-9_-]{1,128}$/;

export interface AsrErrorPayload {
  recordId: string | null;
  errorMessage: string;
}

function fromObject(value: Record<string, unknown>): AsrErrorPayload {
  const id = value["recordId"];
  const message = value["errorMessage"];
  return {
    recordId: typeof id === "string" && id !== "" ? id : null,
    errorMessage: typeof message === "string" ? message : "",
  };
}

// The payload is a JSON text with `recordId` and `errorMessage`, or a bare
// record id. Any other text is the error itself: it cannot name a record.
export function parseAsrErrorPayload(payload: unknown): AsrErrorPayload {
  if (payload && typeof payload === "object" && !Array.isArray(payload)) return fromObject(payload as Record<string, unknown>);
  const raw = typeof payload === "string" ? payload : "";
  if (raw === "") return { recordId: null, errorMessage: "" };
  try {
    const parsed: unknown = JSON.parse(raw);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) return fromObject(parsed as Record<string, unknown>);
  } catch {
    // not JSON: a bare id or a plain error text
  }
  if (RECORD_ID.test(raw)) return { recordId: raw, errorMessage: "" };
  return { recordId: null, errorMessage: raw };
}

const HAN = /\p{Script=Han}/u;

// The received error text when it is readable here (a fixed Chinese text of
// the back end in the interface language), else the default.
export function shownError(message: string, fallback: string): string {
  const shown = shownText(message);
  return shown !== "" && !HAN.test(shown) ? shown : fallback;
}

const KEY_NAMES: Record<string, string> = {
  LCtrl: "Left Ctrl",
  RCtrl: "Right Ctrl",
  LShift: "Left Shift",
  RShift: "Right Shift",
  LAlt: "Left Alt",
  RAlt: "Right Alt",
  LWin: "Left Super",
  RWin: "Right Super",
  CapsLock: "CapsLock",
  LCmd: "Left Command",
  RCmd: "Right Command",
  LOption: "Left Option",
  ROption: "Right Option",
  LControl: "Left Control",
  RControl: "Right Control",
  Fn: "Fn",
};

export const DEFAULT_HINT_KEY = "Right Alt";

export function hintKeyName(config: unknown): string {
  const hotkey = config && typeof config === "object" ? (config as Record<string, unknown>)["unified_hotkey"] : undefined;
  const keys = hotkey && typeof hotkey === "object" ? (hotkey as Record<string, unknown>)["keys"] : undefined;
  if (!Array.isArray(keys) || keys.length === 0) return DEFAULT_HINT_KEY;
  return keys.map((key) => (typeof key === "string" ? (KEY_NAMES[key] ?? key) : String(key))).join(" + ");
}

// What ZI Vavev lacks when the back end says no language model is
// configured, read from the settings: no Advanced Model chosen (or one of the
// maker's key service, which cannot run it), its provider without a key, or
// its provider switched off; null when the settings show none of these.
export type LlmMissing = "advancedModel" | "apiKey" | "providerOff";

export function llmMissing(config: unknown): LlmMissing | null {
  const provider = obj(obj(obj(config)["ai"])["input_assistant"])["provider"];
  const id = typeof provider === "string" ? provider.trim() : "";
  if (id === "" || id === "none" || id === "darovorurevu") return "advancedModel";
  const settings = obj(config);
  if (!modelConfigured(settings, id)) return "apiKey";
  if (!modelEnabled(settings, id)) return "providerOff";
  return null;
}

// The notice's title and message keys for what is missing; the general
// texts when it is not known.
export function llmNoticeTexts(missing: LlmMissing | null): { title: string; message: string } {
  if (missing === "advancedModel") return { title: "notification.llmNoAdvancedModel", message: "notification.llmNoAdvancedModelDetail" };
  if (missing === "providerOff") return { title: "notification.llmNotConfigured", message: "notification.llmProviderOffDetail" };
  return { title: "notification.llmNotConfigured", message: "notification.llmNotConfiguredDetail" };
}

// Events whose name begins with "show-", and the kind each brings.
export const SHOW_EVENTS: ReadonlyArray<[string, NotificationKind]> = [
  ["show-warning-notification", "warning"],
  ["show-ended-notification", "ended"],
  ["show-microphone-error-notification", "microphone-error"],
  ["show-device-error-notification", "device-error"],
  ["show-sound-server-error-notification", "sound-server-error"],
  ["show-permission-required-notification", "permission-required"],
  ["show-microphone-permission-required-notification", "microphone-permission-required"],
  ["show-asr-error-notification", "asr-error"],
  ["show-asr-not-configured-notification", "asr-not-configured"],
  ["show-llm-not-configured-notification", "llm-not-configured"],
  ["show-llm-error-notification", "llm-error"],
  ["show-agent-notify-notification", "agent-notify"],
  ["show-agent-notify-warning-notification", "agent-notify-warning"],
  ["show-agent-notify-error-notification", "agent-notify-error"],
  ["show-history-waiting-notification", "history-waiting"],
  ["show-history-saved-notification", "history-saved"],
  ["show-task-busy", "task-busy"],
];
