// The home list: which records are shown, the counters, the merged and
// date-grouped list with its paging, and the small texts of the cards.
import { recogniserName, type Recognisers } from "../models/recognisers";

export interface TokenUsage {
  prompt_tokens?: number;
  completion_tokens?: number;
}

export interface TranscriptionRecord {
  id: string;
  text?: string;
  timestamp: number;
  status?: string;
  record_type?: string;
  audio_file?: string;
  duration_ms?: number;
  original_text?: string;
  normalized_text?: string;
  ai_corrected_text?: string;
  voice_instruction?: string;
  screenshot_path?: string;
  screenshot_paths?: string[];
  output_summary?: { schema_version?: number; detail_state?: string } | null;
  agent_run_id?: string;
  asr_provider?: string;
  asr_model?: string;
  asr_duration_ms?: number;
  ai_model?: string;
  ai_duration_ms?: number;
  ai_token_usage?: TokenUsage | null;
  error_message?: string;
}

export interface Episode {
  id: string;
  start_ms: number;
  end_ms: number;
  status?: string;
  events?: Array<{ id?: string; [key: string]: unknown }>;
  [key: string]: unknown;
}

export type ListItem = { kind: "record"; id: string; time: number; record: TranscriptionRecord } | { kind: "episode"; id: string; time: number; episode: Episode };

export const recordStatus = (r: TranscriptionRecord) => r.status ?? "success";
export const recordType = (r: TranscriptionRecord) => r.record_type ?? "voice_input";
export const isAssistant = (r: TranscriptionRecord) => recordType(r) === "voice_assistant";

// A dictation whose text reached the window in no way keeps its text; its
// error message is this prefix and the reason.
const NOT_DELIVERED_PREFIX = "Not delivered to the focused window: ";

// The reason an undelivered dictation gives, or null for any other record.
export function undeliveredReason(r: TranscriptionRecord): string | null {
  if (recordType(r) !== "voice_input" || recordStatus(r) !== "error") return null;
  const message = r.error_message ?? "";
  return message.startsWith(NOT_DELIVERED_PREFIX) ? message.slice(NOT_DELIVERED_PREFIX.length) : null;
}

// The lead-ins a failed recognition's message may begin with; the card's
// title already says that it failed.
const FAILURE_LEAD_INS = ["Transcription failed:", "Cloud transcription failed:", "Cloud transcription error:"];

// The reason a failed recognition gives in its card, or null when its
// record keeps none (or it is not one).
export function failureReason(r: TranscriptionRecord): string | null {
  if (recordStatus(r) !== "error" || undeliveredReason(r) !== null) return null;
  let reason = (r.error_message ?? "").trim();
  for (const lead of FAILURE_LEAD_INS) if (reason.startsWith(lead)) reason = reason.slice(lead.length).trim();
  return reason === "" ? null : reason;
}

// A dictation still being recognised is neither shown nor counted.
export function isShown(r: TranscriptionRecord): boolean {
  return !(recordType(r) === "voice_input" && recordStatus(r) === "processing");
}

export interface Counters {
  drafts: number;
  dictationMinutes: number;
}

export function counters(records: readonly TranscriptionRecord[]): Counters {
  let drafts = 0;
  let ms = 0;
  for (const r of records) {
    if (!isShown(r) || recordStatus(r) !== "success") continue;
    if (isAssistant(r)) drafts += 1;
    else ms += Math.max(0, Number(r.duration_ms) || 0);
  }
  return { drafts, dictationMinutes: Math.ceil(ms / 60_000) };
}

export interface DurationDisplay {
  value: number;
  unit: "hours" | "minutes";
  hours: number;
  minutes: number;
}

export function dictationDisplay(minutes: number): DurationDisplay {
  if (minutes >= 60) return { value: Math.floor(minutes / 60), unit: "hours", hours: Math.floor(minutes / 60), minutes: minutes % 60 };
  return { value: minutes, unit: "minutes", hours: 0, minutes };
}

// A count as en-US writes it, digits grouped by thousands. Grouped by hand:
// the page's first number formatter loads its locale data, which costs about
// as much as the home page's whole first render.
export function formatCount(n: number): string {
  if (!Number.isSafeInteger(n)) return n.toLocaleString("en-US");
  const digits = String(Math.abs(n));
  let out = "";
  for (let i = 0; i < digits.length; i += 1) {
    if (i > 0 && (digits.length - i) % 3 === 0) out += ",";
    out += digits[i];
  }
  return n < 0 ? `-${out}` : out;
}

export function episodeShown(e: Episode): boolean {
  return Array.isArray(e.events) && e.events.length > 0;
}

export function mergeItems(records: readonly TranscriptionRecord[], episodes: readonly Episode[]): ListItem[] {
  const items: ListItem[] = [];
  for (const record of records) if (isShown(record)) items.push({ kind: "record", id: record.id, time: record.timestamp * 1000, record });
  for (const episode of episodes) if (episodeShown(episode)) items.push({ kind: "episode", id: episode.id, time: episode.end_ms, episode });
  return items.sort((a, b) => b.time - a.time || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// The local calendar day of a time, as a comparable number.
function dayNumber(ms: number): number {
  const d = new Date(ms);
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86_400_000);
}

export type DateHeader = { kind: "today" } | { kind: "yesterday" } | { kind: "date"; month: number; day: number };

export function dateHeader(ms: number, now: number): DateHeader {
  const diff = dayNumber(now) - dayNumber(ms);
  if (diff === 0) return { kind: "today" };
  if (diff === 1) return { kind: "yesterday" };
  const d = new Date(ms);
  return { kind: "date", month: d.getMonth() + 1, day: d.getDate() };
}

export function headerKey(h: DateHeader): string {
  return h.kind === "date" ? `${h.month}/${h.day}` : h.kind;
}

export interface Group {
  header: DateHeader;
  items: ListItem[];
}

export function groupByDay(items: readonly ListItem[], now: number): Group[] {
  const groups: Group[] = [];
  for (const item of items) {
    const header = dateHeader(item.time, now);
    const last = groups[groups.length - 1];
    if (last && headerKey(last.header) === headerKey(header)) last.items.push(item);
    else groups.push({ header, items: [item] });
  }
  return groups;
}

export const PAGE_SIZE = 50;

export function nextPage(visible: number, total: number): number {
  return Math.min(visible + PAGE_SIZE, total);
}

export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

export const GENERIC_COMMANDS = ["帮我说", "帮我回复", "Compose for Me", "Help Me Say", "AI Reply", "ZI Vavev"];

export function voiceCommandShown(r: TranscriptionRecord): string | null {
  const command = (r.voice_instruction ?? "").trim();
  if (!command) return null;
  if (GENERIC_COMMANDS.includes(command) && recordStatus(r) !== "cancelled") return null;
  return command;
}

export function screenshotPaths(r: TranscriptionRecord): string[] {
  const out: string[] = [];
  for (const p of [r.screenshot_path, ...(Array.isArray(r.screenshot_paths) ? r.screenshot_paths : [])]) {
    const path = typeof p === "string" ? p.trim() : "";
    if (path && !out.includes(path)) out.push(path);
  }
  return out;
}

export function deletePreview(text: string): string {
  return text.length > 80 ? `${text.slice(0, 80)}...` : text;
}

// Adds a record at the top unless it is listed; replaces one with the same id.
export function addRecord(records: readonly TranscriptionRecord[], record: TranscriptionRecord): TranscriptionRecord[] {
  if (records.some((r) => r.id === record.id)) return [...records];
  return [record, ...records];
}

export function updateRecord(records: readonly TranscriptionRecord[], record: TranscriptionRecord): TranscriptionRecord[] {
  const index = records.findIndex((r) => r.id === record.id);
  if (index < 0) return [record, ...records];
  const next = [...records];
  next[index] = record;
  return next;
}

// Model display names of the duration and token line.
const MEMBER_LLM_NAMES: Record<string, string> = {
  "darovorurevu-member-input": "Fast Model",
  "darovorurevu-flash": "Fast Model",
  "darovorurevu-member-assistant": "Advanced Model",
  "darovorurevu-pro": "Advanced Model",
  "dovize-fast": "Dovize Flash",
  "dovize-advanced": "Dovize Pro",
};

export function isMemberModel(model: string | undefined): boolean {
  return !!model && Object.prototype.hasOwnProperty.call(MEMBER_LLM_NAMES, model);
}

export function llmDisplayName(model: string | undefined): string {
  if (!model) return "";
  return MEMBER_LLM_NAMES[model] ?? model;
}

export function asrDisplayName(recognisers: Recognisers, provider: string | undefined, model: string | undefined): string {
  const info = recognisers.find(provider);
  if (!info) return model ?? provider ?? "";
  const preset = info.models.find((m) => m.id === model);
  return (preset ?? info.models[0])?.name ?? recogniserName(info);
}

export function formatSeconds(ms: number): string {
  const s = ms / 1000;
  return s < 0.1 ? s.toFixed(2) : s.toFixed(1);
}

export interface TimingItem {
  label: "ASR" | "LLM";
  name: string;
  seconds: string;
}

export interface TimingLine {
  items: TimingItem[];
  inputTokens: number | null;
  outputTokens: number | null;
}

// `recognisers` names the built-in recognisers (ids stand for the others).
export function timingLine(r: TranscriptionRecord, recognisers: Recognisers): TimingLine {
  const items: TimingItem[] = [];
  let asrMs = Number(r.asr_duration_ms) || 0;
  let llmMs = Number(r.ai_duration_ms) || 0;
  const memberLlm = isMemberModel(r.ai_model);
  if (!isAssistant(r) && r.ai_model) {
    if (recognisers.find(r.asr_provider)?.member && memberLlm) asrMs = asrMs - llmMs;
    else if (!memberLlm && llmMs > asrMs) llmMs = llmMs - asrMs;
  }
  const asrName = r.asr_provider ? asrDisplayName(recognisers, r.asr_provider, r.asr_model) : r.asr_model ?? "";
  if (asrName && asrMs > 0) items.push({ label: "ASR", name: asrName, seconds: formatSeconds(asrMs) });
  const llmName = llmDisplayName(r.ai_model);
  if (llmName && llmMs > 0) items.push({ label: "LLM", name: llmName, seconds: formatSeconds(llmMs) });
  const usage = r.ai_token_usage;
  const tokens = !memberLlm && usage;
  return {
    items,
    inputTokens: tokens && typeof usage.prompt_tokens === "number" ? usage.prompt_tokens : null,
    outputTokens: tokens && typeof usage.completion_tokens === "number" ? usage.completion_tokens : null,
  };
}

// Output attachments.
const WHOLE_EXTENSIONS = ["tar.gz", "tar.bz2", "tar.xz"];
const EXTENSION_LABELS: Record<string, string> = { jpeg: "JPG", jpg: "JPG", markdown: "MD", md: "MD", tif: "TIFF", yml: "YAML" };
const MEDIA_LABELS: Array<[RegExp, string]> = [
  [/^application\/json$/, "JSON"],
  [/^application\/pdf$/, "PDF"],
  [/^(application|text)\/rtf$/, "RTF"],
  [/^application\/vnd\.ms-excel$/, "XLS"],
  [/^application\/vnd\.ms-powerpoint$/, "PPT"],
  [/^application\/vnd\.openxmlformats-officedocument\.presentationml\.presentation$/, "PPTX"],
  [/^application\/vnd\.openxmlformats-officedocument\.spreadsheetml\.sheet$/, "XLSX"],
  [/^application\/vnd\.openxmlformats-officedocument\.wordprocessingml\.document$/, "DOCX"],
  [/^application\/msword$/, "DOC"],
  [/^(application|text)\/(x-)?yaml$/, "YAML"],
  [/^application\/(x-)?zip(-compressed)?$/, "ZIP"],
  [/^text\/csv$/, "CSV"],
  [/^text\/html$/, "HTML"],
  [/^text\/markdown$/, "MD"],
  [/^text\/plain$/, "TXT"],
];

export function attachmentTypeLabel(name: string, mediaType?: string, kind?: string): string {
  const lower = name.toLowerCase();
  const whole = WHOLE_EXTENSIONS.find((ext) => lower.endsWith(`.${ext}`));
  if (whole) return whole;
  const ext = /\.([a-z0-9]{1,8})$/.exec(lower)?.[1];
  if (ext) return EXTENSION_LABELS[ext] ?? ext.toUpperCase();
  const media = (mediaType ?? "").toLowerCase().split(";")[0]?.trim() ?? "";
  for (const [pattern, label] of MEDIA_LABELS) if (pattern.test(media)) return label;
  const sub = /^(audio|image|text|video)\/([a-z0-9.+-]+)$/.exec(media);
  if (sub?.[2]) return sub[2].toUpperCase();
  if (kind && /^[A-Za-z0-9]{1,12}$/.test(kind)) return kind.toUpperCase();
  return "FILE";
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ["KB", "MB", "GB"];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value).toString()} ${units[unit]}`;
}

export type AttachmentAvailability = "available" | "missing" | "changed" | "unavailable";

export function attachmentAvailability(value: string | undefined | null): AttachmentAvailability {
  const v = (value ?? "").trim();
  if (!v || v === "available" || v === "available_unverified" || v === "ready") return "available";
  if (v === "missing" || v === "not_found") return "missing";
  if (v === "changed" || v === "modified") return "changed";
  return "unavailable";
}

// An output attachment is an image by its kind or its media type.
export function attachmentIsImage(kind: string | undefined, mediaType: string | undefined): boolean {
  return (kind ?? "").trim().toLowerCase() === "image" || /^image\//i.test((mediaType ?? "").trim());
}

// Only an image data address is drawn as a thumbnail.
export function isImageDataUrl(value: unknown): value is string {
  return typeof value === "string" && /^data:image\/[a-z0-9.+-]+(;[a-z0-9=.+-]+)*(;base64)?,/i.test(value);
}
