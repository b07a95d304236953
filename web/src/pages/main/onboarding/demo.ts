// Timelines of the first run's animated demos: the shortcut step's keyboard and
// the scripted tap and hold cycles of the two gesture steps.

// The keyboard of the shortcut step: the key goes down for 400 ms every 2 s,
// the first time 600 ms after the step opens.
export const KEY_FIRST_PRESS_MS = 600;
export const KEY_PRESS_EVERY_MS = 2000;
export const KEY_PRESS_FOR_MS = 400;

export function keyboardPressed(sinceOpenMs: number): boolean {
  if (sinceOpenMs < KEY_FIRST_PRESS_MS) return false;
  return (sinceOpenMs - KEY_FIRST_PRESS_MS) % KEY_PRESS_EVERY_MS < KEY_PRESS_FOR_MS;
}

export type DemoKind = "tap" | "hold";
export type DemoPhase = "idle" | "recording" | "processing" | "result";

interface DemoScript {
  period: number;
  presses: readonly (readonly [down: number, up: number])[];
  processingAt: number;
  resultAt: number;
}

// Times within one cycle, in ms from its start.
export const DEMO_START_MS = 700;
export const DEMO_SCRIPTS: Readonly<Record<DemoKind, DemoScript>> = {
  tap: { period: 7750, presses: [[0, 220], [1700, 1920]], processingAt: 1920, resultAt: 2750 },
  hold: { period: 8650, presses: [[0, 1100]], processingAt: 1100, resultAt: 3200 },
};

export interface DemoFrame {
  keyDown: boolean;
  phase: DemoPhase;
  // Counted from 0; -1 before the first cycle starts.
  cycle: number;
  // Time spent processing so far and the processing time of the script.
  processingElapsed: number;
  processingTotal: number;
}

export function demoFrame(kind: DemoKind, sinceOpenMs: number): DemoFrame {
  const script = DEMO_SCRIPTS[kind];
  const total = script.resultAt - script.processingAt;
  if (sinceOpenMs < DEMO_START_MS) return { keyDown: false, phase: "idle", cycle: -1, processingElapsed: 0, processingTotal: total };
  const run = sinceOpenMs - DEMO_START_MS;
  const cycle = Math.floor(run / script.period);
  const at = run - cycle * script.period;
  const keyDown = script.presses.some(([down, up]) => at >= down && at < up);
  const phase: DemoPhase = at < script.processingAt ? "recording" : at < script.resultAt ? "processing" : "result";
  const processingElapsed = phase === "recording" ? 0 : Math.min(at - script.processingAt, total);
  return { keyDown, phase, cycle, processingElapsed, processingTotal: total };
}

// The processing bar, in percent: a short processing time fills it linearly to
// 96 %; a longer one eases out to 90 % over the first 900 ms and then creeps up
// by 0.5 % a second, never past 95 %.
export const LINEAR_LIMIT_MS = 900;

export function processingProgress(elapsedMs: number, totalMs: number): number {
  const elapsed = Math.max(0, elapsedMs);
  if (totalMs <= LINEAR_LIMIT_MS) return totalMs <= 0 ? 96 : Math.min(96, (96 * elapsed) / totalMs);
  if (elapsed < LINEAR_LIMIT_MS) {
    const x = elapsed / LINEAR_LIMIT_MS;
    return 90 * (1 - (1 - x) ** 3);
  }
  return Math.min(95, 90 + ((elapsed - LINEAR_LIMIT_MS) / 1000) * 0.5);
}
