import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CALLBACK_PREFIX, GoogleSignIn, PENDING_KEY, type GoogleSignInDeps } from "../../src/account/googleSignIn";
import { signInErrorKind } from "../../src/account/signInErrors";
import { WechatSignIn, failedReasonText, type WechatSignInDeps } from "../../src/account/wechatSignIn";

const T0 = 1_750_000_000_000;

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => (items.has(k) ? items.get(k)! : null),
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

type Answer = unknown | ((args: Record<string, unknown> | undefined) => unknown);

// Commands answered from queues (an Error rejects with its message).
function fakeInvoke(answers: Record<string, Answer[]>) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const queue = answers[cmd];
    if (!queue || queue.length === 0) throw new Error(`no answer for ${cmd}`);
    const next = queue.length > 1 ? queue.shift() : queue[0];
    const value = typeof next === "function" ? (next as (a: unknown) => unknown)(args) : next;
    if (value instanceof Error) throw value.message;
    return value;
  });
  return { invoke, calls, count: (cmd: string) => calls.filter((c) => c.cmd === cmd).length };
}

const poll = (status: string, extra: Record<string, unknown> = {}) => ({ status, code: null, user: null, error: null, ...extra });
const LOGIN = { user: { id: "u-1", displayName: "Ada", avatarUrl: null } };

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

function google(answers: Record<string, Answer[]>, storage = memoryStorage()) {
  const fake = fakeInvoke({ get_current_deep_link_urls: [[]], ...answers });
  const states: string[] = [];
  const successes: unknown[] = [];
  let linkHandler: ((m: { payload: unknown }) => void) | null = null;
  const opened: string[] = [];
  const deps: GoogleSignInDeps = {
    invoke: fake.invoke,
    listen: async (_event, handler) => {
      linkHandler = handler;
      return () => (linkHandler = null);
    },
    openUrl: async (url) => void opened.push(url),
    storage,
    onState: (s, e) => states.push(e ? `${s}:${e}` : s),
    onBrowserOpened: () => states.push("opened"),
    onSuccess: (r) => successes.push(r),
  };
  return { flow: new GoogleSignIn(deps), fake, states, successes, storage, opened, link: (urls: unknown) => linkHandler?.({ payload: urls }) };
}

describe("the error texts of a failed sign-in", () => {
  it.each([
    ["AUTH_EXPIRED", "expired"],
    ["NOT_LOGGED_IN", "expired"],
    ["登录已过期", "expired"],
    ["AUTH_EXPIRED: Login expired", "failed"],
    ["登录状态校验失败", "verifyFailed"],
    ["无效的登录回调", "verifyFailed"],
    ["Login failed. Please try again later", "failed"],
    ["Login failed. Check your network and try again", "network"],
    ["Failed to check login status. Check your network and try again", "network"],
    ["登录失败，请检查网络后重试", "network"],
    ["Connection timed out; check your network", "network"],
  ])("%s is %s", (text, kind) => expect(signInErrorKind(text)).toBe(kind));
});

describe("Google sign-in", () => {
  it("polls every second after each pending answer and exchanges the code", async () => {
    const g = google({
      google_get_authorize_url: [{ url: "https://login.example/?state=s1", state: "s1" }],
      google_poll_login: [poll("pending"), poll("pending"), poll("completed", { code: "c1" })],
      login_with_supabase_auth_code: [LOGIN],
    });
    await g.flow.start();
    expect(g.opened).toEqual(["https://login.example/?state=s1"]);
    expect(JSON.parse(g.storage.getItem(PENDING_KEY)!)).toEqual({ state: "s1", startedAt: T0 });
    expect(g.fake.count("google_poll_login")).toBe(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(g.fake.count("google_poll_login")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(g.fake.count("google_poll_login")).toBe(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(g.fake.count("google_poll_login")).toBe(3);
    expect(g.fake.calls.find((c) => c.cmd === "login_with_supabase_auth_code")?.args).toEqual({ code: "c1" });
    expect(g.successes).toEqual([LOGIN]);
    expect(g.storage.getItem(PENDING_KEY)).toBeNull();
    expect(g.states).toEqual(["waiting", "opened", "exchanging"]);
  });

  it("a completed answer without a code stops silently", async () => {
    const g = google({ google_get_authorize_url: [{ url: "u", state: "s" }], google_poll_login: [poll("completed")] });
    await g.flow.start();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(g.fake.count("google_poll_login")).toBe(1);
    expect(g.states).toEqual(["waiting", "opened"]);
    expect(g.storage.getItem(PENDING_KEY)).not.toBeNull();
  });

  it("a failing poll command is retried every second until the 300 s window ends", async () => {
    const g = google({ google_get_authorize_url: [{ url: "u", state: "s" }], google_poll_login: [new Error("offline")] });
    await g.flow.start();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(g.fake.count("google_poll_login")).toBe(301);
    expect(g.states).toEqual(["waiting", "opened"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(g.fake.count("google_poll_login")).toBe(301);
    expect(g.states).toEqual(["waiting", "opened", "error:expired"]);
    expect(g.storage.getItem(PENDING_KEY)).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(g.fake.count("google_poll_login")).toBe(301);
  });

  it.each([
    ["expired", "error:expired", false],
    ["not_found", "error:expired", false],
    ["failed", "error:failed", true],
    ["something", null, true],
  ])("a poll answer %s ends the polling", async (status, shown, keepsRecord) => {
    const g = google({ google_get_authorize_url: [{ url: "u", state: "s" }], google_poll_login: [poll(status)] });
    await g.flow.start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(g.fake.count("google_poll_login")).toBe(1);
    expect(g.states).toEqual(shown ? ["waiting", "opened", shown] : ["waiting", "opened"]);
    expect(g.storage.getItem(PENDING_KEY) !== null).toBe(keepsRecord);
  });

  it("a start that cannot reach the service removes the record and says to check the network", async () => {
    const storage = memoryStorage();
    storage.setItem(PENDING_KEY, JSON.stringify({ state: "old", startedAt: T0 - 700_000 }));
    const g = google({ google_get_authorize_url: [new Error("Login failed. Check your network and try again")] }, storage);
    await g.flow.start();
    expect(g.storage.getItem(PENDING_KEY)).toBeNull();
    expect(g.states).toEqual(["waiting", "error:network"]);
  });

  it.each([
    ["a valid record", { state: "s", startedAt: T0 - 600_000 }, true],
    ["a record older than 600 s", { state: "s", startedAt: T0 - 600_001 }, false],
    ["an empty state", { state: "", startedAt: T0 }, false],
    ["a zero start", { state: "s", startedAt: 0 }, false],
  ])("opening with %s", async (_name, record, resumes) => {
    const storage = memoryStorage();
    storage.setItem(PENDING_KEY, JSON.stringify(record));
    const g = google({ google_poll_login: [poll("pending")] }, storage);
    await g.flow.open();
    expect(g.fake.count("google_poll_login")).toBe(resumes ? 1 : 0);
    expect(storage.getItem(PENDING_KEY) !== null).toBe(resumes);
    // A resumed sign-in shows as waiting on a browser already opened.
    expect(g.states).toEqual(resumes ? ["waiting", "opened"] : []);
    g.flow.close();
  });

  it("an unparsable record is removed", async () => {
    const storage = memoryStorage();
    storage.setItem(PENDING_KEY, "{not json");
    const g = google({}, storage);
    await g.flow.open();
    expect(storage.getItem(PENDING_KEY)).toBeNull();
  });

  it("a callback link from the start links or the event is exchanged with the expected state", async () => {
    const storage = memoryStorage();
    storage.setItem(PENDING_KEY, JSON.stringify({ state: "s9", startedAt: T0 }));
    const link = `${CALLBACK_PREFIX}?state=s9#access_token=t`;
    const g = google(
      {
        get_current_deep_link_urls: [["https://other.example", link]],
        google_poll_login: [poll("pending")],
        login_with_supabase_callback: [new Error("登录状态校验失败")],
      },
      storage,
    );
    await g.flow.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(g.fake.calls.find((c) => c.cmd === "login_with_supabase_callback")?.args).toEqual({ callbackUrl: link, expectedState: "s9" });
    expect(g.states).toEqual(["waiting", "opened", "exchanging", "error:verifyFailed"]);
    expect(storage.getItem(PENDING_KEY)).toBeNull();
    // With no state left, a later link is ignored.
    g.link([link]);
    await vi.advanceTimersByTimeAsync(0);
    expect(g.fake.count("login_with_supabase_callback")).toBe(1);
  });
});

function wechat(answers: Record<string, Answer[]>) {
  const fake = fakeInvoke(answers);
  const states: string[] = [];
  const opened: string[] = [];
  const users: unknown[] = [];
  const deps: WechatSignInDeps = {
    invoke: fake.invoke,
    openUrl: async (url) => {
      if (url.includes("refused")) throw "No browser to open the link";
      opened.push(url);
    },
    onState: (s, e) => states.push(e ? `${s}:${"kind" in e ? e.kind : e.text}` : s),
    onBrowserOpened: () => states.push("opened"),
    onSuccess: (u) => users.push(u),
  };
  return { flow: new WechatSignIn(deps), fake, states, opened, users };
}

describe("WeChat sign-in", () => {
  it("opens the QR page in the browser, or shows why it could not", async () => {
    const w = wechat({ wechat_get_authorize_url: [{ url: "https://open.example/qrconnect?appid=wx1#wechat_redirect", state: "wx" }], wechat_poll_login: [poll("pending")] });
    await w.flow.start();
    expect(w.opened).toEqual(["https://open.example/qrconnect?appid=wx1#wechat_redirect"]);
    expect(w.states).toEqual(["loading", "opened", "waiting"]);
    w.flow.close();
    const refused = wechat({ wechat_get_authorize_url: [{ url: "https://refused.example/q", state: "wx" }] });
    await refused.flow.start();
    expect(refused.states).toEqual(["loading", "error:No browser to open the link"]);
    expect(refused.fake.count("wechat_poll_login")).toBe(0);
  });

  it("polls until the code and hands over the signed-in user", async () => {
    const w = wechat({
      wechat_get_authorize_url: [{ url: "https://open.example/q", state: "wx" }],
      wechat_poll_login: [poll("pending"), poll("completed", { code: "c" })],
      login_with_wechat_code: [LOGIN],
    });
    await w.flow.start();
    expect(w.states).toEqual(["loading", "opened", "waiting"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.fake.calls.map((c) => c.cmd)).toEqual(["wechat_get_authorize_url", "wechat_poll_login", "wechat_poll_login", "login_with_wechat_code"]);
    expect(w.users).toEqual([LOGIN.user]);
    expect(w.states).toEqual(["loading", "opened", "waiting", "exchanging"]);
  });

  it("shows the expired text before the first poll past 300 000 ms and calls nothing more", async () => {
    const w = wechat({ wechat_get_authorize_url: [{ url: "https://open.example/q", state: "wx" }], wechat_poll_login: [poll("pending")] });
    await w.flow.start();
    await vi.advanceTimersByTimeAsync(300_000);
    const polls = w.fake.count("wechat_poll_login");
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.fake.count("wechat_poll_login")).toBe(polls);
    expect(w.states.at(-1)).toBe("error:expired");
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.fake.count("wechat_poll_login")).toBe(polls);
  });

  it.each([
    [poll("failed"), "error:登录失败，请稍后重试"],
    [poll("failed", { error: "code_exchange_failed" }), "error:微信登录失败，请重试"],
    [poll("failed", { error: "user_create_failed" }), "error:登录失败，请稍后重试"],
    [poll("expired"), "error:expired"],
    [poll("not_found"), "error:expired"],
  ])("a poll result %j ends in %s", async (result, shown) => {
    const w = wechat({ wechat_get_authorize_url: [{ url: "https://open.example/q", state: "wx" }], wechat_poll_login: [result] });
    await w.flow.start();
    expect(w.states.at(-1)).toBe(shown);
  });

  it("exchange and authorize rejections", async () => {
    expect(failedReasonText(null)).toBe("登录失败，请稍后重试");
    const expired = wechat({
      wechat_get_authorize_url: [{ url: "https://open.example/q", state: "wx" }],
      wechat_poll_login: [poll("completed", { code: "c" })],
      login_with_wechat_code: [new Error("AUTH_EXPIRED")],
    });
    await expired.flow.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(expired.states.at(-1)).toBe("error:expired");

    const authorize = wechat({ wechat_get_authorize_url: [new Error("Failed to get authorization link. Please try again later")] });
    await authorize.flow.start();
    expect(authorize.states).toEqual(["loading", "error:Failed to get authorization link. Please try again later"]);
  });

  it("closing drops later answers and cancels the next poll", async () => {
    const w = wechat({ wechat_get_authorize_url: [{ url: "https://open.example/q", state: "wx" }], wechat_poll_login: [poll("pending")] });
    await w.flow.start();
    w.flow.close();
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.fake.count("wechat_poll_login")).toBe(1);
  });
});
