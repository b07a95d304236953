// Download state of the on-device models as the page tracks it.
export type LocalStatus = "none" | "downloading" | "paused" | "error" | "ready";

export interface LocalModelState {
  status: LocalStatus;
  pct: number;
}

export const SENSEVOICE = "sensevoice-small";
export const PARAKEET_V3 = "parakeet-tdt-0.6b-v3-int8";
export const PARAKEET_V2 = "parakeet-tdt-0.6b-v2-int8";
export const LOCAL_MODELS = [SENSEVOICE, PARAKEET_V3, PARAKEET_V2] as const;

export const MODEL_SIZE_MB: Record<string, number> = { [SENSEVOICE]: 230, [PARAKEET_V3]: 640, [PARAKEET_V2]: 631 };

export const NONE: LocalModelState = { status: "none", pct: 0 };

// The state a download stage gives; null leaves the state unchanged.
export function stageState(stage: string, progress: number | undefined, previous: LocalModelState): LocalModelState | null {
  const pct = typeof progress === "number" && Number.isFinite(progress) ? progress : previous.pct;
  switch (stage) {
    case "pending":
    case "checking":
    case "downloading":
    case "verifying":
      return { status: "downloading", pct };
    case "paused":
      return { status: "paused", pct };
    case "error":
      return { status: "error", pct };
    case "completed":
      return { status: "ready", pct: 100 };
    case "idle":
      return { status: "none", pct: 0 };
    default:
      return null;
  }
}

export interface ModelStatusAnswer {
  downloaded?: boolean;
  partial_progress?: number | null;
  // Companion files of the model that this build cannot download, and the
  // folder the user puts them into.
  missing_files?: string[];
  files_dir?: string | null;
}

export interface MissingFiles {
  files: string[];
  folder: string | null;
}

// The files a model still lacks according to its status answer; none once it
// is downloaded.
export function missingFiles(status: ModelStatusAnswer | null): MissingFiles | null {
  if (!status || status.downloaded || !Array.isArray(status.missing_files)) return null;
  const files = status.missing_files.filter((f): f is string => typeof f === "string" && f !== "");
  if (!files.length) return null;
  return { files, folder: typeof status.files_dir === "string" && status.files_dir ? status.files_dir : null };
}

export interface DownloadStateAnswer {
  model_type?: string;
  stage?: string;
  progress?: number;
}

// The state at mount from the two status commands.
export function initialState(model: string, status: ModelStatusAnswer | null, download: DownloadStateAnswer | null): LocalModelState {
  if (status?.downloaded) return { status: "ready", pct: 100 };
  if (download && download.model_type === model && typeof download.stage === "string") {
    const mapped = stageState(download.stage, download.progress, NONE);
    if (mapped && mapped.status !== "none" && mapped.status !== "ready") return mapped;
  }
  if (typeof status?.partial_progress === "number") return { status: "paused", pct: status.partial_progress };
  return NONE;
}

// Parakeet's one card stands for its two models.
export function combinedState(a: LocalModelState, b: LocalModelState): LocalModelState {
  const both = [a, b];
  return (
    both.find((s) => s.status === "ready") ??
    both.find((s) => s.status === "downloading" || s.status === "paused") ??
    both.find((s) => s.status === "error") ??
    NONE
  );
}

export function downloadedMb(model: string, pct: number): number {
  return Math.round(((MODEL_SIZE_MB[model] ?? 0) * pct) / 100);
}
