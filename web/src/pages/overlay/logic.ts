// Pure pieces of the recording overlay: the level threshold, the processing
// ease and the fill gradient.

export const VOICE_THRESHOLD = 0.0001;
export const VOICE_HOLD_MS = 400;
export const PROGRESS_EASE_MS = 3000;
export const PROGRESS_CAP = 95;

export function isLoud(rms: unknown): boolean {
  return typeof rms === "number" && rms > VOICE_THRESHOLD;
}

// Ease-out to 90 % in three seconds, then half a point per second up to 95.
export function processingProgress(elapsedMs: number): number {
  const u = Math.max(0, elapsedMs);
  if (u <= PROGRESS_EASE_MS) {
    const rest = 1 - u / PROGRESS_EASE_MS;
    return (1 - rest * rest * rest) * 90;
  }
  return 90 + Math.min(((u - PROGRESS_EASE_MS) / 1000) * 0.5, 5);
}

// A dark-grey fill up to the progress with a lighter edge, black beyond.
export function processingBackground(progress: number): string {
  const c = Math.min(PROGRESS_CAP, Math.max(0, progress));
  const l = Math.max(0, c - 1.2);
  return `linear-gradient(to right, #343434 0%, #343434 ${l}%, #5a5a5a ${l}%, #5a5a5a ${c}%, #000000 ${c}%, #000000 100%)`;
}
