import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChromeDimmer, loadSettings, MINIMAL_SETTINGS, updateCheckAllowed, waitForBackend, type Backend } from "../../src/pages/main/shell/startup";

const timers = { setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>) };

function fakeBackend(answers: Record<string, (args?: unknown) => Promise<unknown>>) {
  const handlers = new Map<string, (m: { event: string; payload: unknown }) => void>();
  const calls: string[] = [];
  const backend: Backend = {
    invoke: <T,>(cmd: string, args?: unknown) => {
      calls.push(cmd);
      return (answers[cmd]?.(args) ?? Promise.reject(`Command ${cmd} not found`)) as Promise<T>;
    },
    listen: (event, handler) => {
      handlers.set(event, handler as never);
      return Promise.resolve(() => handlers.delete(event));
    },
  };
  return { backend, calls, handlers, fire: (event: string) => handlers.get(event)?.({ event, payload: null }) };
}

describe("waiting for the back end", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("takes the event before the probe and sends no probe", async () => {
    const f = fakeBackend({ check_model_status: () => Promise.resolve({}) });
    const done = waitForBackend(f.backend, timers);
    await Promise.resolve();
    f.fire("backend-ready");
    expect(await done).toBe("event");
    await vi.advanceTimersByTimeAsync(5000);
    expect(f.calls).toEqual([]);
    expect(f.handlers.size).toBe(0);
  });

  it("takes a successful probe and ignores the later event", async () => {
    const f = fakeBackend({ check_model_status: () => Promise.resolve({ downloaded: false }) });
    const done = waitForBackend(f.backend, timers);
    await vi.advanceTimersByTimeAsync(100);
    expect(await done).toBe("probe");
    expect(f.handlers.size).toBe(0);
  });

  it("goes on after 3 s when neither answers", async () => {
    const f = fakeBackend({ check_model_status: () => Promise.reject("not ready") });
    const done = waitForBackend(f.backend, timers);
    await vi.advanceTimersByTimeAsync(2999);
    let settled = false;
    void done.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await done).toBe("timeout");
  });
});

describe("loading the settings", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("retries three times 500 ms apart, then logs and uses the minimal tree", async () => {
    const f = fakeBackend({ get_config: () => Promise.reject("boom"), log_frontend_config_event: (args) => Promise.resolve(args) });
    const done = loadSettings(f.backend, timers);
    await vi.advanceTimersByTimeAsync(1499);
    expect(f.calls.filter((c) => c === "get_config")).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(await done).toEqual(MINIMAL_SETTINGS);
    expect(f.calls).toEqual(["get_config", "get_config", "get_config", "get_config", "log_frontend_config_event"]);
  });

  it("returns the second attempt's settings", async () => {
    let n = 0;
    const f = fakeBackend({ get_config: () => (++n === 1 ? Promise.reject("x") : Promise.resolve({ language: "en" })) });
    const done = loadSettings(f.backend, timers);
    await vi.advanceTimersByTimeAsync(500);
    expect(await done).toEqual({ language: "en" });
  });
});

describe("chrome dimming and update cool-down", () => {
  it("sends changes in order and never the same value twice", async () => {
    const sent: boolean[] = [];
    const dimmer = new ChromeDimmer(async (dim) => {
      sent.push(dim);
    });
    for (const v of [false, true, true, false, false, true]) dimmer.update(v);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([true, false, true]);
  });

  it("allows a check after the cool-down or on broken metadata", () => {
    const now = Date.parse("2026-03-01T10:00:00Z");
    const meta = (minutesAgo: number, result: string) => JSON.stringify({ lastUpdateCheckTime: new Date(now - minutesAgo * 60_000).toISOString(), lastCheckResult: result });
    const table: Array<[string | null, boolean]> = [
      [null, true],
      ["{broken", true],
      [JSON.stringify({ lastUpdateCheckTime: "later" }), true],
      [meta(-10, "success"), true],
      [meta(59, "success"), false],
      [meta(60, "no-update"), true],
      [meta(4, "error"), false],
      [meta(5, "error"), true],
    ];
    for (const [raw, allowed] of table) expect(updateCheckAllowed(raw, now), String(raw)).toBe(allowed);
  });
});
