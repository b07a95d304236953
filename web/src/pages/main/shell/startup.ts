// The shell's start-up steps that do not draw anything: waiting for the back
// end, loading the settings with retries, the chrome dimmer and the update
// check's cool-down.
import type { Settings } from "../../../runtime/ThemeProvider";
import type { CommandArgs, EventHandler, Unlisten } from "../../../runtime/ipc";

export interface Backend {
  invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const browserTimers: Timers = {
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
};

export type BackendOutcome = "event" | "probe" | "timeout";

// Resolves on "backend-ready", a successful probe 100 ms in, or after 3 s.
export function waitForBackend(backend: Backend, timers: Timers): Promise<BackendOutcome> {
  return new Promise((resolve) => {
    let done = false;
    let unlisten: Unlisten | null = null;
    const handles: unknown[] = [];
    const finish = (outcome: BackendOutcome) => {
      if (done) return;
      done = true;
      handles.forEach((h) => timers.clearTimeout(h));
      unlisten?.();
      if (outcome === "timeout") console.warn("[App] back end not ready after 3 s; going on");
      resolve(outcome);
    };
    void backend.listen("backend-ready", () => finish("event")).then((off) => {
      if (done) off();
      else unlisten = off;
    });
    handles.push(
      timers.setTimeout(() => {
        if (done) return;
        backend.invoke("check_model_status", { modelType: "sensevoice-small" }).then(
          () => finish("probe"),
          () => undefined,
        );
      }, 100),
    );
    handles.push(timers.setTimeout(() => finish("timeout"), 3000));
  });
}

export const MINIMAL_SETTINGS: Settings = { injection_mode: "paste", use_direct_input: false, hotkey: "Alt", language: "zh", audio_device: "system" };

const sleep = (timers: Timers, ms: number) => new Promise<void>((resolve) => timers.setTimeout(resolve, ms));

// get_config, four attempts 500 ms apart, then the minimal tree.
export async function loadSettings(backend: Backend, timers: Timers): Promise<Settings> {
  for (let attempt = 1; attempt <= 4; attempt += 1) {
    try {
      const value = await backend.invoke<Settings>("get_config");
      if (value && typeof value === "object") return value;
      throw new Error("empty settings");
    } catch (error) {
      console.error(`[App] get_config attempt ${attempt} failed:`, typeof error === "string" ? error : String(error));
      if (attempt < 4) await sleep(timers, 500);
    }
  }
  await backend.invoke("log_frontend_config_event", { source: "app.load_config", event: "get_config_failed_using_default" }).catch(() => undefined);
  return { ...MINIMAL_SETTINGS };
}

// Counts the open modal layers of a document: elements whose class ends in
// "-overlay" or "-backdrop" and whose computed position is fixed.
export function openLayerCount(root: Document): number {
  let count = 0;
  for (const el of Array.from(root.querySelectorAll<HTMLElement>("[class*='-overlay'], [class*='-backdrop']"))) {
    const modal = Array.from(el.classList).some((c) => c.endsWith("-overlay") || c.endsWith("-backdrop"));
    // A layer inside a hidden page draws nothing and does not count.
    if (modal && el.getClientRects().length > 0 && root.defaultView?.getComputedStyle(el).position === "fixed") count += 1;
  }
  return count;
}

// Sends set_window_chrome_dim in order, never the same value twice in a row.
export class ChromeDimmer {
  private last: boolean | null = null;
  private chain: Promise<unknown> = Promise.resolve();
  constructor(private readonly send: (dim: boolean) => Promise<unknown>) {}
  update(dim: boolean): void {
    if (dim === this.last || (this.last === null && !dim)) return;
    this.last = dim;
    this.chain = this.chain.then(() => this.send(dim)).catch(() => undefined);
  }
}

export function installChromeDimmer(send: (dim: boolean) => Promise<unknown>): () => void {
  const dimmer = new ChromeDimmer(send);
  const check = () => dimmer.update(openLayerCount(document) > 0);
  const observer = new MutationObserver(check);
  observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "style"] });
  check();
  return () => observer.disconnect();
}

// Local storage reads and writes that never throw.
export function storageGet(key: string, store: "local" | "session" = "local"): string | null {
  try {
    return (store === "local" ? window.localStorage : window.sessionStorage).getItem(key);
  } catch {
    return null;
  }
}

export function storageSet(key: string, value: string | null, store: "local" | "session" = "local"): void {
  try {
    const target = store === "local" ? window.localStorage : window.sessionStorage;
    if (value === null) target.removeItem(key);
    else target.setItem(key, value);
  } catch {
    // skipped
  }
}

export interface UpdateCheckMetadata {
  lastUpdateCheckTime?: string;
  lastCheckResult?: "success" | "no-update" | "error";
  lastAvailableVersion?: string;
}

// Whether the cool-down since the last check has passed.
export function updateCheckAllowed(raw: string | null, now: number): boolean {
  if (!raw) return true;
  let meta: UpdateCheckMetadata;
  try {
    meta = JSON.parse(raw) as UpdateCheckMetadata;
  } catch {
    return true;
  }
  const time = Date.parse(meta?.lastUpdateCheckTime ?? "");
  if (!Number.isFinite(time) || time > now) return true;
  const coolDown = meta.lastCheckResult === "error" ? 5 * 60_000 : 60 * 60_000;
  return now - time >= coolDown;
}
