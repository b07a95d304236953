import { describe, expect, it, vi } from "vitest";
import { localDay, sendRecordingStarted, sendUserActive, UsageEvents, userUsedExtra, voiceAssistantExtra, type UsageDeps } from "../../src/pages/main/shell/usage";

type Reply = { ok: unknown } | { err: string };

function rig(replies: Record<string, Reply | Reply[]>, stored: Record<string, string> = {}) {
  const store = new Map(Object.entries(stored));
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (m: { event: string; payload: unknown }) => void>();
  let now = new Date(2026, 2, 10, 23, 59);
  const deps: UsageDeps = {
    invoke: <T,>(cmd: string, args?: Record<string, unknown>) => {
      calls.push(args === undefined ? { cmd } : { cmd, args });
      const table = replies[cmd];
      const reply = Array.isArray(table) ? (table.length > 1 ? table.shift() : table[0]) : table;
      if (!reply) return Promise.reject(`Command ${cmd} not found`);
      return ("err" in reply ? Promise.reject(reply.err) : Promise.resolve(reply.ok)) as Promise<T>;
    },
    listen: (event, handler) => {
      handlers.set(event, handler as never);
      return Promise.resolve(() => handlers.delete(event));
    },
    get: (key) => store.get(key) ?? null,
    set: (key, value) => void store.set(key, value),
    now: () => now,
  };
  const usage = new UsageEvents(deps);
  const fire = (event: string, payload: unknown) => handlers.get(event)?.({ event, payload });
  const sent = () => calls.filter((c) => c.cmd === "send_analytics_event").map((c) => c.args);
  return { usage, deps, calls, store, handlers, fire, sent, setNow: (d: Date) => (now = d) };
}

const OK = { get_user_id: { ok: "anon-1" }, send_analytics_event: { ok: null } };

describe("usage events", () => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);

  it("marks a daily event with the local day only on the back end's confirmation", async () => {
    const r = rig(OK);
    const off = await r.usage.start();
    expect(await r.usage.send("open_home")).toBe(true);
    expect(r.sent()).toEqual([{ eventName: "open_home", extra: null }]);
    expect(r.store.has("analytics_open_home")).toBe(false);
    // Still on its way: not sent twice.
    expect(await r.usage.send("open_home")).toBe(false);
    r.fire("analytics-success", { event_name: "open_home" });
    expect(r.store.get("analytics_open_home")).toBe("2026-03-10");
    expect(await r.usage.send("open_home")).toBe(false);
    // The next local day sends it again.
    r.setNow(new Date(2026, 2, 11, 0, 0));
    expect(await r.usage.send("open_home", { a: 1 })).toBe(true);
    expect(r.sent()).toEqual([{ eventName: "open_home", extra: null }, { eventName: "open_home", extra: { a: 1 } }]);
    // The id is read once.
    expect(r.calls.filter((c) => c.cmd === "get_user_id")).toHaveLength(1);
    off();
    expect(r.handlers.size).toBe(0);
  });

  it("sends a failed event again next time and keeps the once-only mark forever", async () => {
    const r = rig(OK);
    await r.usage.start();
    await r.usage.send("user_used", { k: 1 });
    r.fire("analytics-failed", { event_name: "user_used", error: "missing_user_id" });
    expect(r.store.has("analytics_user_used")).toBe(false);
    expect(await r.usage.send("user_used", { k: 2 })).toBe(true);

    await r.usage.send("ai_correction_enabled");
    r.fire("analytics-success", { event_name: "ai_correction_enabled" });
    expect(r.store.get("analytics_ai_correction_enabled")).toBe("true");
    r.setNow(new Date(2027, 0, 1));
    expect(await r.usage.send("ai_correction_enabled")).toBe(false);
    // A once-only event with a day as its mark is not marked.
    const other = rig(OK, { analytics_ai_correction_enabled: "2026-03-10" });
    expect(await other.usage.send("ai_correction_enabled")).toBe(true);
  });

  it.each([
    { name: "null", first: { ok: null }, second: { ok: null }, sends: 0, reads: 2 },
    { name: "an empty text", first: { ok: "" }, second: { ok: "" }, sends: 0, reads: 2 },
    { name: "a failure", first: { err: "boom" }, second: { err: "boom" }, sends: 0, reads: 2 },
    { name: "missing, then found on the re-read", first: { ok: null }, second: { ok: "anon-2" }, sends: 3, reads: 2 },
  ])("skips every event without an anonymous id after one re-read: $name", async ({ first, second, sends, reads }) => {
    const r = rig({ get_user_id: [first, second], send_analytics_event: { ok: null } });
    for (const name of ["a", "b", "c", "d"]) await r.usage.send(name);
    expect(r.sent()).toHaveLength(sends);
    expect(r.calls.filter((c) => c.cmd === "get_user_id")).toHaveLength(reads);
  });

  it("lets a refused send go out again", async () => {
    const r = rig({ get_user_id: { ok: "anon-1" }, send_analytics_event: [{ err: "Command send_analytics_event not found" }, { ok: null }] });
    expect(await r.usage.send("open_home")).toBe(false);
    expect(await r.usage.send("open_home")).toBe(true);
  });

  it("reads the local day", () => {
    expect(localDay(new Date(2026, 0, 5, 0, 0))).toBe("2026-01-05");
    expect(localDay(new Date(2026, 11, 31, 23, 59))).toBe("2026-12-31");
  });
});

describe("what the events report", () => {
  it.each([
    { mode: "Toggle", source: "keyboard", settings: { freemode_hotkey: { keys: ["LCtrl", "Space"] }, recording_hotkey: { keys: ["RAlt"] }, language: "en" },
      extra: { recording_mode: "Toggle", hotkey: "LCtrl+Space", trigger_type: "keyboard", language: "en", model_type: "sensevoice-small" } },
    { mode: "PressHold", source: null, settings: { freemode_hotkey: { keys: ["LCtrl"] }, recording_hotkey: { keys: ["RAlt"] }, language: "auto" },
      extra: { recording_mode: "PressHold", hotkey: "RAlt", trigger_type: "keyboard", language: "auto", model_type: "sensevoice-small" } },
    { mode: "Unknown", source: "mouse", settings: { recording_hotkey: { keys: ["RAlt"] } },
      extra: { recording_mode: "Unknown", hotkey: "Middle Mouse Button", trigger_type: "mouse" } },
    { mode: "None", source: "keyboard", settings: {},
      extra: { recording_mode: "None", hotkey: "", trigger_type: "keyboard" } },
  ])("user_used for $mode from $source", ({ mode, source, settings, extra }) => {
    expect(userUsedExtra(mode, source, settings)).toEqual(extra);
  });

  it("reports a ZI Vavev record's tokens, time and model, and nothing for a dictation", () => {
    expect(voiceAssistantExtra({ record_type: "voice_assistant", ai_token_usage: { prompt_tokens: 120, completion_tokens: 30 }, ai_duration_ms: 800, ai_model: "m1" }))
      .toEqual({ input_tokens: 120, output_tokens: 30, duration_ms: 800, model: "m1" });
    expect(voiceAssistantExtra({ record_type: "voice_assistant" })).toEqual({ input_tokens: null, output_tokens: null, duration_ms: null, model: null });
    expect(voiceAssistantExtra({ record_type: "voice_input", ai_model: "m1" })).toBeNull();
    expect(voiceAssistantExtra(null)).toBeNull();
  });
});

describe("a recording start", () => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  const totals = { total_duration_ms: 61_000 };

  it("sends user_active, user_used and, with correction on, ai_correction_enabled", async () => {
    const r = rig({ ...OK, get_transcription_totals: { ok: totals }, get_current_recording_mode: { err: "boom" }, get_last_trigger_source: { ok: "mouse" }, check_ai_correction_status: { ok: true } });
    await r.usage.start();
    await sendRecordingStarted(r.usage, r.deps, { language: "zh" });
    expect(r.sent()).toEqual([
      { eventName: "user_active", extra: { total_duration_ms: 61_000 } },
      { eventName: "user_used", extra: { recording_mode: "Unknown", hotkey: "Middle Mouse Button", trigger_type: "mouse", language: "zh", model_type: "sensevoice-small" } },
      { eventName: "ai_correction_enabled", extra: null },
    ]);
  });

  it("asks nothing for events already marked and skips ai_correction_enabled with correction off", async () => {
    const stored = { analytics_user_active: "2026-03-10", analytics_user_used: "2026-03-10" };
    const r = rig({ ...OK, get_transcription_totals: { ok: totals }, check_ai_correction_status: { ok: false } }, stored);
    await sendRecordingStarted(r.usage, r.deps, {});
    expect(r.calls.map((c) => c.cmd)).toEqual(["check_ai_correction_status"]);
    const done = rig({ ...OK, get_transcription_totals: { ok: totals } }, { ...stored, analytics_ai_correction_enabled: "true" });
    await sendRecordingStarted(done.usage, done.deps, {});
    expect(done.calls).toEqual([]);
  });

  it.each([
    { name: "a failure", reply: { err: "boom" }, total: 0 },
    { name: "null", reply: { ok: null }, total: 0 },
    { name: "no sum", reply: { ok: {} }, total: 0 },
    { name: "a text", reply: { ok: { total_duration_ms: "9" } }, total: 0 },
    { name: "a negative sum", reply: { ok: { total_duration_ms: -5 } }, total: 0 },
    { name: "a sum", reply: { ok: { total_duration_ms: 123_456 } }, total: 123_456 },
  ])("sends user_active with the back end's sum: $name", async ({ reply, total }) => {
    const r = rig({ ...OK, get_transcription_totals: reply });
    await sendUserActive(r.usage, r.deps);
    expect(r.calls.map((c) => c.cmd)).not.toContain("get_transcriptions");
    expect(r.sent()).toEqual([{ eventName: "user_active", extra: { total_duration_ms: total } }]);
  });
});
