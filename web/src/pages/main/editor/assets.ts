// Attachment rules of the note editor: managed paths, source kinds of image
// and link targets, link safety classes, the check of a committed upload,
// display names, and the chunked upload itself.
import type { CommandName } from "../../../runtime/commands";

export const CHUNK_BYTES = 1_048_576;
export const BASE64_SLICE = 32_768;

const CONTROL = /[\u0000-\u001f\u007f]/;

// "./assets/<one segment>" (or the older "./.assets/…").
export function isManagedPath(path: string): boolean {
  const value = path.trim();
  const prefix = value.startsWith("./assets/") ? "./assets/" : value.startsWith("./.assets/") ? "./.assets/" : null;
  if (!prefix) return false;
  const segment = value.slice(prefix.length);
  if (!segment || /[?#\\/]/.test(segment)) return false;
  let decoded: string;
  try {
    decoded = decodeURIComponent(segment);
  } catch {
    return false;
  }
  if (decoded === "." || decoded === "..") return false;
  if (/[\\/]/.test(decoded) || CONTROL.test(decoded) || /%[0-9a-fA-F]{2}/.test(decoded)) return false;
  return true;
}

export type SourceKind = "ephemeral" | "remote" | "managed" | "unsupported";

export function sourceKind(target: string): SourceKind {
  const value = target.trim();
  const lower = value.toLowerCase();
  if (lower.startsWith("blob:") || lower.startsWith("data:") || lower.startsWith("file:")) return "ephemeral";
  if (/^https?:\/\//.test(lower)) return "remote";
  if (isManagedPath(value)) return "managed";
  return "unsupported";
}

export type LinkClass = "relative" | "managed" | "external" | "unsafe";

function decodeTwice(value: string): string | null {
  let current = value;
  for (let i = 0; i < 2; i++) {
    let next: string;
    try {
      next = decodeURIComponent(current);
    } catch {
      return null;
    }
    if (next === current) break;
    current = next;
  }
  return current;
}

export function linkClass(target: string): LinkClass {
  const raw = target.trim();
  if (raw === "" || raw.startsWith("#")) return "relative";
  if (isManagedPath(raw)) return "managed";
  const decoded = decodeTwice(raw);
  if (decoded === null) return "unsafe";
  const value = decoded.trim();
  if (!value || CONTROL.test(value)) return "unsafe";
  if (value.startsWith("/") || value.startsWith("\\") || value.startsWith("~/") || value.startsWith("~\\")) return "unsafe";
  if (/^[A-Za-z]:[\\/]/.test(value)) return "unsafe";
  if (value.replace(/\\/g, "/").split("/").includes("..")) return "unsafe";
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(value);
  if (scheme) {
    const name = scheme[1]!.toLowerCase();
    return name === "http" || name === "https" || name === "mailto" || name === "tel" ? "external" : "unsafe";
  }
  return "relative";
}

// The name shown for an attachment.
export function displayName(target: string, alt: string): string {
  const kind = sourceKind(target);
  if (kind === "managed" || kind === "remote") {
    try {
      const path = kind === "remote" ? new URL(target.trim()).pathname : target.trim();
      const last = decodeURIComponent(path.split("/").pop() ?? "").trim();
      if (last) return last;
    } catch {
      // fall back to the alternative text
    }
  }
  return alt.trim() || "Attachment";
}

export interface CommittedAsset {
  relativePath: string;
  markdown: string;
  displayName: string;
  sizeBytes: number;
  kind: string;
  mimeType: string;
}

const BAD_TARGET = /\]\(\s*<?\s*(blob:|data:|file:|\/|\\|[A-Za-z]:[\\/])/i;

// Why a committed attachment is refused, or null when it may be inserted.
export function commitProblem(value: unknown): string | null {
  if (!value || typeof value !== "object") return "no result";
  const asset = value as Partial<CommittedAsset>;
  const path = typeof asset.relativePath === "string" ? asset.relativePath : "";
  if (!path.startsWith("./assets/") || !isManagedPath(path)) return "invalid managed path";
  const markdown = typeof asset.markdown === "string" ? asset.markdown : "";
  if (BAD_TARGET.test(markdown)) return "markdown with an ephemeral target";
  const open = markdown.lastIndexOf("](");
  const close = open >= 0 ? markdown.indexOf(")", open + 2) : -1;
  if (open < 0 || close < 0 || markdown.slice(open + 2, close).trim() !== path) return "markdown not matching the path";
  if (typeof asset.displayName !== "string" || !asset.displayName.trim()) return "empty display name";
  if (typeof asset.sizeBytes !== "number" || !Number.isInteger(asset.sizeBytes) || asset.sizeBytes < 0) return "invalid byte length";
  const image = asset.kind === "image" || (typeof asset.mimeType === "string" && asset.mimeType.startsWith("image/"));
  if (markdown.startsWith("![") !== image) return "markdown kind not matching the media type";
  return null;
}

// Standard Base64 of bytes, converted in 32 KiB slices.
export function base64Of(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_SLICE));
  }
  return btoa(binary);
}

export type Invoke = <T>(cmd: CommandName, args: Record<string, unknown>) => Promise<T>;

export class UploadClosed extends Error {}

// One editor's uploads: each file begun, sent chunk by chunk and committed,
// aborted on any failure after the begin and when the editor closes.
export class UploadCoordinator {
  private open = new Set<string>();
  private closed = false;

  constructor(private readonly call: Invoke) {}

  get isClosed(): boolean {
    return this.closed;
  }

  async upload(file: Blob & { name: string }, source: "paste" | "drop"): Promise<CommittedAsset> {
    if (this.closed) throw new UploadClosed("The attachment editor was closed");
    const begun = await this.call<{ uploadId?: unknown }>("begin_knowledge_asset_upload", {
      fileName: file.name,
      mediaType: file.type || "application/octet-stream",
      totalBytes: file.size,
      source,
    });
    const uploadId = begun && typeof begun.uploadId === "string" ? begun.uploadId : "";
    if (!uploadId) throw new Error("no upload id");
    this.open.add(uploadId);
    try {
      for (let offset = 0; offset < file.size; offset += CHUNK_BYTES) {
        if (this.closed) throw new UploadClosed("The attachment editor was closed");
        const bytes = new Uint8Array(await file.slice(offset, Math.min(file.size, offset + CHUNK_BYTES)).arrayBuffer());
        if (this.closed) throw new UploadClosed("The attachment editor was closed");
        await this.call("append_knowledge_asset_upload_chunk", { uploadId, chunkBase64: base64Of(bytes), offset });
      }
      if (this.closed) throw new UploadClosed("The attachment editor was closed");
      const committed = await this.call<CommittedAsset>("commit_knowledge_asset_upload", { uploadId });
      this.open.delete(uploadId);
      if (this.closed) throw new UploadClosed("The attachment editor closed while commit was finishing");
      const problem = commitProblem(committed);
      if (problem) throw new Error(problem);
      return committed;
    } catch (error) {
      // Still open: abort it (a closed editor aborted it already; a refused
      // commit stays in the store).
      if (this.open.delete(uploadId)) void this.call("abort_knowledge_asset_upload", { uploadId }).catch(() => undefined);
      throw error;
    }
  }

  // Aborts every open upload; later steps of running uploads fail.
  close(): void {
    this.closed = true;
    for (const uploadId of this.open) void this.call("abort_knowledge_asset_upload", { uploadId }).catch(() => undefined);
    this.open.clear();
  }
}
