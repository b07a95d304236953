// The page's side of the WeChat sign-in: the authorize link, the QR page
// opened from it, the 1 s polls inside a 300 s window and the code exchange.
// The QR page opens in the browser: the application's web views show only
// the application's own pages (their content policy and the shell's
// navigation rule keep remote pages out, frames included).
import type { CommandName } from "../runtime/commands";
import { POLL_INTERVAL_MS, POLL_WINDOW_MS, rejectionText, signInErrorKind, type LoginResult, type PollResult, type SignInErrorKind } from "./signInErrors";

// The text of a poll result "failed".
export function failedReasonText(error: string | null): string {
  return error === "code_exchange_failed" ? "微信登录失败，请重试" : "登录失败，请稍后重试";
}

export const AUTHORIZE_FALLBACK_TEXT = "获取授权链接失败，请检查网络后重试";

export type WechatDialogState = "loading" | "waiting" | "exchanging" | "error";

// What the dialog shows in "error": a sign-in error kind, or a text.
export type WechatError = { kind: SignInErrorKind } | { text: string };

export interface WechatSignInDeps {
  invoke(cmd: CommandName, args?: Record<string, unknown>): Promise<unknown>;
  openUrl(url: string): Promise<unknown>;
  onState(state: WechatDialogState, error?: WechatError): void;
  // The QR page was opened in the browser for the sign-in now under way.
  onBrowserOpened?(): void;
  onSuccess(user: LoginResult["user"]): void;
}

export class WechatSignIn {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private startedAt = 0;
  private generation = 0;

  constructor(private readonly deps: WechatSignInDeps) {}

  async start(): Promise<void> {
    this.cancelTimer();
    const generation = ++this.generation;
    this.deps.onState("loading");
    let result: { url: string; state: string };
    try {
      result = (await this.deps.invoke("wechat_get_authorize_url")) as { url: string; state: string };
    } catch (reason) {
      if (generation !== this.generation) return;
      this.deps.onState("error", { text: rejectionText(reason) ?? AUTHORIZE_FALLBACK_TEXT });
      return;
    }
    if (generation !== this.generation) return;
    try {
      await this.deps.openUrl(result.url);
    } catch (reason) {
      if (generation !== this.generation) return;
      this.deps.onState("error", { text: rejectionText(reason) ?? AUTHORIZE_FALLBACK_TEXT });
      return;
    }
    if (generation !== this.generation) return;
    this.deps.onBrowserOpened?.();
    this.deps.onState("waiting");
    this.startedAt = Date.now();
    void this.poll(result.state, generation);
  }

  close(): void {
    this.generation++;
    this.cancelTimer();
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(state: string, generation: number): void {
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.poll(state, generation);
    }, POLL_INTERVAL_MS);
  }

  private endWith(error: WechatError): void {
    this.deps.onState("error", error);
  }

  private async poll(state: string, generation: number): Promise<void> {
    if (generation !== this.generation) return;
    if (Date.now() - this.startedAt > POLL_WINDOW_MS) {
      this.endWith({ kind: "expired" });
      return;
    }
    let result: PollResult;
    try {
      result = (await this.deps.invoke("wechat_poll_login", { state })) as PollResult;
    } catch {
      if (generation === this.generation) this.schedule(state, generation);
      return;
    }
    if (generation !== this.generation) return;
    switch (result.status) {
      case "pending":
        this.schedule(state, generation);
        return;
      case "completed":
        if (!result.code) return;
        await this.exchange(result.code, generation);
        return;
      case "expired":
      case "not_found":
        this.endWith({ kind: "expired" });
        return;
      case "failed":
        this.endWith({ text: failedReasonText(result.error) });
        return;
      default:
        return;
    }
  }

  private async exchange(code: string, generation: number): Promise<void> {
    this.deps.onState("exchanging");
    try {
      const result = (await this.deps.invoke("login_with_wechat_code", { code })) as LoginResult;
      if (generation === this.generation) this.deps.onSuccess(result.user);
    } catch (reason) {
      if (generation === this.generation) this.deps.onState("error", { kind: signInErrorKind(rejectionText(reason) ?? "") });
    }
  }
}
