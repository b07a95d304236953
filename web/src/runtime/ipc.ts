// Command, event and emit wrappers shared by every page.
//
// The desktop shell connects each web view to the back end through one
// script message handler named "dovize" that answers with a reply:
//
//   page -> shell: window.webkit.messageHandlers.dovize.postMessage(text)
//                  where text is JSON {"cmd": string, "args": object};
//                  the returned promise resolves with a JSON text:
//                  {"ok": true, "value": <result>} or
//                  {"ok": false, "error": "<plain text>"}
//                  (also understood: {"ok": <result>} and {"err": "<text>"}).
//   shell -> page: window.__DOVIZE__.dispatch(eventName, payload), through
//                  whichever bridge is installed.
//
// When the shell injects its own window.__DOVIZE__ (with invoke and listen)
// before the page runs, the runtime calls through it and keeps it; else the
// runtime installs its own. The calling window's label is known to the shell
// from the web view that posted the message; the message never carries it.

import type { CommandName } from "./commands";
import { shownText } from "./fixedTexts";

export type { CommandName } from "./commands";

export type CommandArgs = Record<string, unknown>;
export interface EventMessage<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (message: EventMessage<T>) => void;
export type Unlisten = () => void;

export interface Transport {
  // Resolves with the command's result; rejects with the plain error text.
  invoke(cmd: string, args: CommandArgs): Promise<unknown>;
}

interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown> | unknown;
}

export interface DovizeBridge {
  readonly version: 1;
  invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
  dispatch(event: string, payload?: unknown): void;
}

// What a shell-injected bridge offers at least.
export interface InjectedBridge {
  invoke(cmd: string, args?: CommandArgs): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten | Promise<Unlisten>;
  // Told once the page has subscribed to its events (it may hold earlier ones).
  started?(): void;
  // The operating system ("linux", "windows"); see platform.ts.
  platform?: string;
}

declare global {
  interface Window {
    __DOVIZE__?: InjectedBridge | DovizeBridge;
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  }
}

export const HANDLER_NAME = "dovize";
export const NO_HOST_ERROR = "IPC bridge not available";
export const BAD_REPLY_ERROR = "Invalid reply from the application";

// Turns whatever a failed call produced into the plain text pages compare.
// The opening of the back end's answer to a save refused while another
// program holds the data folder: nothing was written, and the same save
// may be tried again once that program lets go.
const FOLDER_HELD = "Another program is using the Dovize data folder";
export function folderHeld(reason: unknown): boolean {
  return errorText(reason).includes(FOLDER_HELD);
}

export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason && typeof (reason as { message: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  if (reason === undefined || reason === null) return "";
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

// Decodes one reply of the shell: a JSON text or an already parsed object.
export function decodeReply(reply: unknown): { ok: true; value: unknown } | { ok: false; error: string } {
  let body: unknown = reply;
  if (typeof reply === "string") {
    try {
      body = JSON.parse(reply);
    } catch {
      return { ok: false, error: BAD_REPLY_ERROR };
    }
  }
  if (!body || typeof body !== "object" || Array.isArray(body) || !("ok" in body || "err" in body)) {
    return { ok: false, error: BAD_REPLY_ERROR };
  }
  const record = body as Record<string, unknown>;
  const has = (key: string) => Object.prototype.hasOwnProperty.call(record, key);
  if (has("err")) return { ok: false, error: errorText(record["err"]) };
  if (record["ok"] === true && has("value")) return { ok: true, value: record["value"] ?? null };
  if (record["ok"] === false && has("error")) return { ok: false, error: errorText(record["error"]) };
  return { ok: true, value: record["ok"] ?? null };
}

export function webkitTransport(handler: ScriptMessageHandler): Transport {
  return {
    async invoke(cmd, args) {
      let reply: unknown;
      try {
        reply = await handler.postMessage(JSON.stringify({ cmd, args }));
      } catch (reason) {
        throw errorText(reason);
      }
      const decoded = decodeReply(reply);
      if (!decoded.ok) throw decoded.error;
      return decoded.value;
    },
  };
}

const noHostTransport: Transport = {
  invoke: () => Promise.reject(NO_HOST_ERROR),
};

// A bridge the shell injected before the page's scripts, if any.
function injectedBridge(): InjectedBridge | null {
  if (typeof window === "undefined") return null;
  const candidate = window.__DOVIZE__;
  if (!candidate || candidate === bridge) return null;
  return typeof candidate.invoke === "function" && typeof candidate.listen === "function" ? candidate : null;
}

function detectTransport(): Transport {
  const injected = injectedBridge();
  if (injected) return { invoke: (cmd, args) => injected.invoke(cmd, args) };
  const handler = typeof window !== "undefined" ? window.webkit?.messageHandlers?.[HANDLER_NAME] : undefined;
  return handler ? webkitTransport(handler) : noHostTransport;
}

let transport: Transport | null = null;
const listeners = new Map<string, Set<EventHandler>>();
// Events that arrived while the page was still starting and nobody listened:
// the shell delivers what it held for a page as soon as the page has loaded,
// which can be before the page's components have subscribed.
const EARLY_LIMIT = 64;
let starting = true;
let early: Array<EventMessage> = [];
// Event names already forwarded from an injected bridge to dispatch().
const forwarded = new Set<string>();

// Replaces the transport (unit tests); null returns to detection.
export function setTransport(next: Transport | null): void {
  transport = next;
}

function forwardFromInjected(event: string): void {
  const injected = injectedBridge();
  if (!injected || forwarded.has(event)) return;
  forwarded.add(event);
  try {
    void Promise.resolve(injected.listen(event, (message) => dispatch(event, message?.payload))).catch(() => forwarded.delete(event));
  } catch {
    forwarded.delete(event);
  }
}

export function invoke<T = unknown>(cmd: CommandName, args: CommandArgs = {}): Promise<T> {
  const active = transport ?? (transport = detectTransport());
  let pending: Promise<unknown>;
  try {
    pending = active.invoke(cmd, args);
  } catch (reason) {
    return Promise.reject(shownText(errorText(reason)));
  }
  // A failure's text reaches the page in the interface language when it is
  // one of the back end's fixed Chinese texts.
  return Promise.resolve(pending).then(
    (value) => value as T,
    (reason: unknown) => Promise.reject(shownText(errorText(reason))),
  );
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  forwardFromInjected(event);
  // A fresh wrapper per call, so the same handler can be subscribed twice
  // and each unsubscribe removes only its own registration.
  const entry: EventHandler = (message) => handler(message as EventMessage<T>);
  set.add(entry);
  let active = true;
  const unlisten: Unlisten = () => {
    if (!active) return;
    active = false;
    const current = listeners.get(event);
    current?.delete(entry);
    if (current && current.size === 0) listeners.delete(event);
  };
  // The first subscriber of an event gets what arrived for it during start-up.
  if (early.some((m) => m.event === event)) {
    const held = early.filter((m) => m.event === event);
    early = early.filter((m) => m.event !== event);
    queueMicrotask(() => {
      for (const message of held) {
        if (!active) return;
        try {
          entry(message);
        } catch (error) {
          console.error(`[ipc] handler of ${event} failed:`, error);
        }
      }
    });
  }
  return Promise.resolve(unlisten);
}

export function dispatch(event: string, payload?: unknown): void {
  const set = listeners.get(event);
  if (!set) {
    if (starting && early.length < EARLY_LIMIT) early.push({ event, payload: payload ?? null });
    return;
  }
  for (const handler of [...set]) {
    try {
      handler({ event, payload: payload ?? null });
    } catch (error) {
      console.error(`[ipc] handler of ${event} failed:`, error);
    }
  }
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

// Called once the page's first render has subscribed everything it listens
// to: events nobody listens to from then on are dropped.
export function pageStarted(): void {
  starting = false;
  early = [];
  try {
    injectedBridge()?.started?.();
  } catch {
    // an older shell without the hand-over
  }
}

// Back to the starting state (unit tests).
export function resetStartup(): void {
  starting = true;
  early = [];
}

export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0;
}

// Plugin commands the pages call by their prefixed names.
export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });
export const shellOpen = (path: string) => invoke<null>("plugin:shell|open", { path });
export const restartApp = () => invoke<null>("plugin:process|restart");
export const appVersion = () => invoke<string>("plugin:app|version");

export const bridge: DovizeBridge = {
  version: 1,
  invoke,
  listen,
  emit,
  emitTo,
  dispatch,
};

// Installed by every page before it renders; the shell delivers events
// through window.__DOVIZE__.dispatch.
// A bridge the shell injected stays in place.
export function installBridge(): DovizeBridge {
  if (typeof window !== "undefined" && !injectedBridge()) {
    try {
      Object.defineProperty(window, "__DOVIZE__", { value: bridge, writable: false, configurable: true, enumerable: false });
    } catch (error) {
      console.error("[ipc] cannot install the bridge:", error);
    }
  }
  return bridge;
}
