// The page's side of the Google sign-in: the pending record in local
// storage, the browser hand-off with its 1 s polls inside a 300 s window,
// and the callback link from the deep-link event or from the links the
// process was started with.
import type { CommandName } from "../runtime/commands";
import { POLL_INTERVAL_MS, POLL_WINDOW_MS, rejectionText, signInErrorKind, type LoginResult, type PollResult, type SignInErrorKind } from "./signInErrors";

export const PENDING_KEY = "dovize_google_oauth_pending";
export const PENDING_MAX_AGE_MS = 600_000;
export const CALLBACK_PREFIX = "app.dovize.desktop://auth/callback";

export type GoogleDialogState = "waiting" | "exchanging" | "error";

export interface GoogleSignInDeps {
  invoke(cmd: CommandName, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: { payload: unknown }) => void): Promise<() => void>;
  openUrl(url: string): Promise<unknown>;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  onState(state: GoogleDialogState, error?: SignInErrorKind): void;
  onBusy?(busy: boolean): void;
  // The browser was opened for the sign-in now under way (or an earlier
  // one is being resumed): the Google button then offers to open it again.
  onBrowserOpened?(): void;
  onSuccess(result: LoginResult): void;
}

interface PendingRecord {
  state: string;
  startedAt: number;
}

export class GoogleSignIn {
  private state: string | null = null;
  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private pollStarted = 0;
  private unlisten: (() => void) | null = null;
  private closed = false;

  constructor(private readonly deps: GoogleSignInDeps) {}

  // The dialog opened: resume a valid pending sign-in, watch for callback links.
  async open(): Promise<void> {
    this.closed = false;
    const pending = this.readPending();
    if (pending) {
      this.deps.onState("waiting");
      this.deps.onBrowserOpened?.();
      this.startPolling(pending.state);
    }
    this.unlisten = await this.deps.listen("deep-link://new-url", (message) => this.takeLinks(message.payload));
    try {
      this.takeLinks(await this.deps.invoke("get_current_deep_link_urls"));
    } catch {
      // ignored: a page without start links signs in through the browser
    }
  }

  close(): void {
    this.closed = true;
    this.stopPolling();
    this.unlisten?.();
    this.unlisten = null;
  }

  // The Google button (also the retry button).
  async start(): Promise<void> {
    this.stopPolling();
    this.deps.onState("waiting");
    this.deps.onBusy?.(true);
    try {
      const result = (await this.deps.invoke("google_get_authorize_url")) as { url: string; state: string };
      this.state = result.state;
      this.writePending({ state: result.state, startedAt: Date.now() });
      await this.deps.openUrl(result.url);
      this.deps.onBrowserOpened?.();
      this.startPolling(result.state);
    } catch (reason) {
      this.deps.storage.removeItem(PENDING_KEY);
      this.fail(rejectionText(reason) ?? "");
    } finally {
      this.deps.onBusy?.(false);
    }
  }

  // A link: exchanged when it is a callback and a sign-in is under way.
  async handleCallback(url: string): Promise<void> {
    const expectedState = this.state ?? this.readPending()?.state ?? null;
    if (!expectedState) return;
    this.stopPolling();
    await this.exchange("login_with_supabase_callback", { callbackUrl: url, expectedState });
  }

  private takeLinks(payload: unknown): void {
    if (!Array.isArray(payload)) return;
    const link = payload.find((u): u is string => typeof u === "string" && u.startsWith(CALLBACK_PREFIX));
    if (link) void this.handleCallback(link);
  }

  private readPending(): PendingRecord | null {
    const text = this.deps.storage.getItem(PENDING_KEY);
    if (text === null) return null;
    try {
      const record = JSON.parse(text) as Partial<PendingRecord> | null;
      if (
        record &&
        typeof record.state === "string" &&
        record.state !== "" &&
        typeof record.startedAt === "number" &&
        record.startedAt !== 0 &&
        Date.now() - record.startedAt <= PENDING_MAX_AGE_MS
      )
        return { state: record.state, startedAt: record.startedAt };
    } catch {
      // unparsable: removed below
    }
    this.deps.storage.removeItem(PENDING_KEY);
    return null;
  }

  private writePending(record: PendingRecord): void {
    this.deps.storage.setItem(PENDING_KEY, JSON.stringify(record));
  }

  private startPolling(state: string): void {
    this.stopPolling();
    this.pollStarted = Date.now();
    void this.poll(state);
  }

  private stopPolling(): void {
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    this.pollTimer = null;
    this.pollStarted = 0;
  }

  private schedule(state: string): void {
    const started = this.pollStarted;
    this.pollTimer = setTimeout(() => {
      this.pollTimer = null;
      if (this.pollStarted === started && !this.closed) void this.poll(state);
    }, POLL_INTERVAL_MS);
  }

  private async poll(state: string): Promise<void> {
    if (this.closed) return;
    if (Date.now() - this.pollStarted > POLL_WINDOW_MS) {
      this.deps.storage.removeItem(PENDING_KEY);
      this.stopPolling();
      this.deps.onState("error", "expired");
      return;
    }
    const started = this.pollStarted;
    let result: PollResult;
    try {
      result = (await this.deps.invoke("google_poll_login", { state })) as PollResult;
    } catch {
      if (this.pollStarted === started) this.schedule(state);
      return;
    }
    if (this.pollStarted !== started || this.closed) return;
    switch (result.status) {
      case "pending":
        this.schedule(state);
        return;
      case "completed":
        this.stopPolling();
        if (result.code) await this.exchange("login_with_supabase_auth_code", { code: result.code });
        return;
      case "expired":
      case "not_found":
        this.stopPolling();
        this.deps.storage.removeItem(PENDING_KEY);
        this.deps.onState("error", "expired");
        return;
      case "failed":
        this.stopPolling();
        this.deps.onState("error", "failed");
        return;
      default:
        this.stopPolling();
    }
  }

  private async exchange(cmd: CommandName, args: Record<string, unknown>): Promise<void> {
    this.deps.onState("exchanging");
    try {
      const result = (await this.deps.invoke(cmd, args)) as LoginResult;
      this.clear();
      this.deps.onSuccess(result);
    } catch (reason) {
      this.clear();
      this.fail(rejectionText(reason) ?? "");
    }
  }

  private clear(): void {
    this.state = null;
    this.deps.storage.removeItem(PENDING_KEY);
  }

  private fail(text: string): void {
    this.deps.onState("error", signInErrorKind(text));
  }
}
