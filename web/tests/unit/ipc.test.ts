import { afterEach, describe, expect, it, vi } from "vitest";
import { decodeReply, dispatch, emit, emitTo, errorText, invoke, listen, listenerCount, pageStarted, resetStartup, setTransport, webkitTransport, NO_HOST_ERROR, BAD_REPLY_ERROR, type CommandName } from "../../src/runtime/ipc";

afterEach(() => setTransport(null));

function fakeHandler(reply: (message: { cmd: string; args: unknown }) => unknown) {
  const posted: string[] = [];
  return {
    posted,
    handler: {
      postMessage(text: string) {
        posted.push(text);
        return reply(JSON.parse(text) as { cmd: string; args: unknown });
      },
    },
  };
}

describe("webkit transport", () => {
  it("posts one JSON text with the command and its camelCase arguments unchanged", async () => {
    const fake = fakeHandler(() => Promise.resolve(JSON.stringify({ ok: true, value: { id: 7 } })));
    setTransport(webkitTransport(fake.handler));
    await expect(invoke("delete_transcription", { recordId: "r-1", deviceId: 3, nested: { someKey: true } })).resolves.toEqual({ id: 7 });
    expect(JSON.parse(fake.posted[0]!)).toEqual({ cmd: "delete_transcription", args: { recordId: "r-1", deviceId: 3, nested: { someKey: true } } });
  });

  it.each([
    ["error reply", () => Promise.resolve(JSON.stringify({ ok: false, error: "NOT_LOGGED_IN" })), "NOT_LOGGED_IN"],
    ["rejected with an Error", () => Promise.reject(new Error("AUTH_EXPIRED")), "AUTH_EXPIRED"],
    ["rejected with a text", () => Promise.reject("plain words"), "plain words"],
    ["handler throws", () => { throw new Error("gone"); }, "gone"],
    ["reply is not JSON", () => Promise.resolve("<html>"), BAD_REPLY_ERROR],
    ["reply without ok", () => Promise.resolve("{}"), BAD_REPLY_ERROR],
  ])("%s rejects with the plain text", async (_name, reply, text) => {
    setTransport(webkitTransport(fakeHandler(reply).handler));
    const outcome = await invoke("get_config").then(
      () => "resolved",
      (reason: unknown) => reason,
    );
    expect(outcome).toBe(text);
  });

  it("accepts an already parsed reply", async () => {
    setTransport(webkitTransport(fakeHandler(() => ({ ok: null })).handler));
    await expect(invoke("finish_recording")).resolves.toBeNull();
  });
});

describe("invoke without a host", () => {
  it("rejects with a text when no bridge exists", async () => {
    await expect(invoke("get_config")).rejects.toBe(NO_HOST_ERROR);
  });
});

describe("reply decoding and error texts", () => {
  it.each([
    ['{"ok":{"a":1}}', { ok: true, value: { a: 1 } }],
    ['{"ok":false}', { ok: true, value: false }],
    ['{"ok":true}', { ok: true, value: true }],
    ['{"ok":null}', { ok: true, value: null }],
    ['{"err":"AUTH_EXPIRED"}', { ok: false, error: "AUTH_EXPIRED" }],
    ['{"ok":true,"value":[1]}', { ok: true, value: [1] }],
    ['{"ok":false,"error":"no"}', { ok: false, error: "no" }],
    ["[1]", { ok: false, error: BAD_REPLY_ERROR }],
    ["null", { ok: false, error: BAD_REPLY_ERROR }],
  ])("decodes %s", (text, expected) => {
    expect(decodeReply(text)).toEqual(expected);
  });

  it("maps failures to texts", () => {
    expect(decodeReply('{"ok":false,"error":{"message":"x"}}')).toEqual({ ok: false, error: "x" });
    expect(errorText({ code: 1 })).toBe('{"code":1}');
    expect(errorText(undefined)).toBe("");
  });
});

describe("events", () => {
  it("delivers {event, payload} to subscribers and stops after unsubscribe", async () => {
    const seen: unknown[] = [];
    const off = await listen<string>("recording-status-changed", (m) => seen.push(m));
    dispatch("recording-status-changed", "recording");
    dispatch("other-event", 1);
    off();
    off();
    dispatch("recording-status-changed", "idle");
    expect(seen).toEqual([{ event: "recording-status-changed", payload: "recording" }]);
    expect(listenerCount("recording-status-changed")).toBe(0);
  });

  it("keeps two subscriptions of one handler apart and survives a throwing handler", async () => {
    const handler = vi.fn();
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const offBad = await listen("e", () => {
      throw new Error("boom");
    });
    const a = await listen("e", handler);
    const b = await listen("e", handler);
    a();
    dispatch("e");
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler).toHaveBeenCalledWith({ event: "e", payload: null });
    b();
    offBad();
    spy.mockRestore();
  });

  it("emits through the event commands", async () => {
    const calls: [string, unknown][] = [];
    setTransport({ invoke: (cmd, args) => (calls.push([cmd, args]), Promise.resolve(null)) });
    await emit("theme-changed", { theme: "dark" });
    await emitTo("tray-menu", "theme-changed", { theme: "light" });
    expect(calls).toEqual([
      ["plugin:event|emit", { event: "theme-changed", payload: { theme: "dark" } }],
      ["plugin:event|emit_to", { target: "tray-menu", event: "theme-changed", payload: { theme: "light" } }],
    ]);
  });
});

describe("plugin helpers", () => {
  it("call the prefixed plugin commands", async () => {
    const calls: [string, unknown][] = [];
    setTransport({ invoke: (cmd, args) => (calls.push([cmd, args]), Promise.resolve(true)) });
    const { openUrl, shellOpen, restartApp, appVersion } = await import("../../src/runtime/ipc");
    const { loadAutostart } = await import("../../src/plugins/autostartLoader");
    const { currentWindow } = await import("../../src/plugins/window");
    await openUrl("https://x");
    await shellOpen("mailto:a@b");
    await restartApp();
    await appVersion();
    const autostart = await loadAutostart();
    await autostart.isEnabled();
    await autostart.enable();
    await currentWindow.setPosition(10, 20);
    expect(calls).toEqual([
      ["plugin:opener|open_url", { url: "https://x" }],
      ["plugin:shell|open", { path: "mailto:a@b" }],
      ["plugin:process|restart", {}],
      ["plugin:app|version", {}],
      ["plugin:autostart|is_enabled", {}],
      ["plugin:autostart|enable", {}],
      ["plugin:window|set_position", { x: 10, y: 20 }],
    ]);
  });
});

describe("a bridge injected by the shell", () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  it("carries the calls and the events, and stays installed", async () => {
    const shellListeners = new Map<string, Set<(m: { event: string; payload: unknown }) => void>>();
    const calls: [string, unknown][] = [];
    const injected = {
      invoke: (cmd: string, args?: unknown) => (calls.push([cmd, args]), cmd === "bad" ? Promise.reject("REFUSED") : Promise.resolve({ cmd })),
      listen(event: string, fn: (m: { event: string; payload: unknown }) => void) {
        const set = shellListeners.get(event) ?? new Set();
        shellListeners.set(event, set);
        set.add(fn);
        return () => set.delete(fn);
      },
    };
    (globalThis as { window?: unknown }).window = { __DOVIZE__: injected };
    const { installBridge } = await import("../../src/runtime/ipc");
    installBridge();
    expect((globalThis as unknown as { window: { __DOVIZE__: unknown } }).window.__DOVIZE__).toBe(injected);

    await expect(invoke("get_config", { someKey: 1 })).resolves.toEqual({ cmd: "get_config" });
    await expect(invoke("bad" as CommandName)).rejects.toBe("REFUSED");
    expect(calls).toEqual([["get_config", { someKey: 1 }], ["bad", {}]]);

    const seen: unknown[] = [];
    const off1 = await listen("backend-ready", (m) => seen.push(["a", m.payload]));
    const off2 = await listen("backend-ready", (m) => seen.push(["b", m.payload]));
    expect(shellListeners.get("backend-ready")?.size).toBe(1);
    for (const fn of shellListeners.get("backend-ready") ?? []) fn({ event: "backend-ready", payload: 5 });
    off1();
    for (const fn of shellListeners.get("backend-ready") ?? []) fn({ event: "backend-ready", payload: 6 });
    off2();
    expect(seen).toEqual([["a", 5], ["b", 5], ["b", 6]]);
  });
});

describe("events during start-up", () => {
  afterEach(() => resetStartup());

  it("holds events nobody listens to yet until the first subscriber, then drops them once started", async () => {
    resetStartup();
    dispatch("show-warning-notification", null);
    dispatch("recording-status-changed", "recording");
    dispatch("recording-status-changed", "processing");
    const got: unknown[] = [];
    const off = await listen("recording-status-changed", (m) => got.push(m.payload));
    await Promise.resolve();
    expect(got).toEqual(["recording", "processing"]);
    // Handed over once: a second subscriber does not see them again.
    const again: unknown[] = [];
    const off2 = await listen("recording-status-changed", (m) => again.push(m.payload));
    await Promise.resolve();
    expect(again).toEqual([]);
    off();
    off2();

    pageStarted();
    dispatch("late-event", 1);
    const late: unknown[] = [];
    const off3 = await listen("late-event", (m) => late.push(m.payload));
    await Promise.resolve();
    expect(late).toEqual([]);
    off3();
  });
});
