// The scale of the screenshot preview: 0.5× to 5×, wheel steps of 0.1, and a
// double click that toggles 2×.
export const MIN_ZOOM = 0.5;
export const MAX_ZOOM = 5;
export const ZOOM_STEP = 0.1;

// Kept to one decimal so that steps never drift (1.9999… would not toggle back).
export function clampZoom(scale: number): number {
  if (!Number.isFinite(scale)) return 1;
  return Math.round(Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, scale)) * 10) / 10;
}

// A wheel turn away from the user (negative deltaY) zooms in.
export function wheelZoom(scale: number, deltaY: number): number {
  if (deltaY === 0) return clampZoom(scale);
  return clampZoom(scale + (deltaY < 0 ? ZOOM_STEP : -ZOOM_STEP));
}

export function doubleClickZoom(scale: number): number {
  return clampZoom(scale) === 2 ? 1 : 2;
}
