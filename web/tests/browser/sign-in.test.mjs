// The sign-in dialog over the main window against the stub: the modal layer,
// the browser sign-in with its waiting, exchanging, error and expired states,
// a pending sign-in resumed and finished by the callback link, and the
// WeChat flow's texts.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, openMainAt, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 780 } });

const NOW = new Date(2026, 2, 10, 15, 0);
const PENDING_KEY = "dovize_google_oauth_pending";
const BASE = {
  get_current_deep_link_urls: { ok: true, value: [] },
  google_get_authorize_url: { ok: true, value: { url: "https://accounts.example/?state=s1", state: "s1" } },
  "plugin:opener|open_url": { ok: true, value: null },
  google_poll_login: { ok: true, value: { status: "pending", code: null, user: null, error: null } },
};

async function openDialog(replies = {}, beforeLoad) {
  const opened = await openMainAt(browser.context, null, { time: NOW, replies: { ...BASE, ...replies }, beforeLoad });
  await dispatch(opened.page, "open-login-modal");
  await opened.page.getByTestId("sign-in-dialog").waitFor();
  await settle(opened.page);
  return opened;
}

const dialogState = (page) => page.getByTestId("sign-in-dialog").getAttribute("data-state");
const googleButton = (page) => page.getByTestId("sign-in-google").textContent();
const pending = (page) => page.evaluate((k) => localStorage.getItem(k), PENDING_KEY);

describe("sign-in dialog", () => {
  it("is a modal layer with the title, subtitle and Google button, dims the chrome and closes on the backdrop", async () => {
    const { page, problems } = await openDialog();
    const dialog = page.getByTestId("sign-in-dialog");
    assert.equal(await dialog.getAttribute("role"), "dialog");
    assert.equal(await dialog.getAttribute("aria-modal"), "true");
    assert.equal(await dialog.locator("h2").textContent(), "Sign in to Dovize");
    assert.equal(await dialog.locator(".sign-in-subtitle").textContent(), "Continue with your Google account");
    assert.equal(await googleButton(page), "Sign in with Google");
    // The backdrop covers the whole window above the pages, the dialog sits in its middle.
    const backdrop = await page.getByTestId("sign-in-backdrop").evaluate((el) => {
      const r = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      return { position: style.position, background: style.backgroundColor, width: r.width, height: r.height, top: document.elementFromPoint(5, 5) === el };
    });
    assert.deepEqual(backdrop, { position: "fixed", background: "rgba(0, 0, 0, 0.5)", width: 1200, height: 780, top: true });
    const box = await dialog.boundingBox();
    assert.ok(Math.abs(box.x + box.width / 2 - 600) < 2 && Math.abs(box.y + box.height / 2 - 390) < 2, JSON.stringify(box));
    await screenshot(page, "main-sign-in-dialog");
    assert.deepEqual((await calls(page, "set_window_chrome_dim")).map((c) => c.args.dim), [true]);
    // A click inside the dialog leaves it open; one on the backdrop closes it.
    await dialog.locator(".sign-in-subtitle").click();
    assert.equal(await dialog.isVisible(), true);
    await page.mouse.click(20, 20);
    await dialog.waitFor({ state: "detached" });
    await settle(page);
    assert.deepEqual((await calls(page, "set_window_chrome_dim")).map((c) => c.args.dim), [true, false]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("closes on Escape", async () => {
    const { page, problems } = await openDialog();
    await page.keyboard.press("Escape");
    await page.getByTestId("sign-in-dialog").waitFor({ state: "detached" });
    await settle(page);
    assert.deepEqual((await calls(page, "set_window_chrome_dim")).map((c) => c.args.dim), [true, false]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("says to check the network when either sign-in cannot reach the service", async () => {
    const { page, problems } = await openDialog({
      google_get_authorize_url: { ok: false, error: "Login failed. Check your network and try again" },
      wechat_get_authorize_url: { ok: false, error: "Failed to get authorization link. Check your network and try again" },
    });
    await page.getByTestId("sign-in-google").click();
    await settle(page);
    assert.equal(await dialogState(page), "error");
    assert.equal(await page.getByTestId("sign-in-error").textContent(), "Login failed. Check your network and try again");
    assert.equal(await googleButton(page), "Try again");
    await screenshot(page, "main-sign-in-offline");
    await page.getByTestId("sign-in-wechat").click();
    await settle(page);
    assert.equal(await page.getByTestId("sign-in-error").textContent(), "Failed to get authorization link. Check your network and try again");
    // The code exchange of either flow says the same when its request fails.
    await setReply(page, "wechat_get_authorize_url", { ok: true, value: { url: "https://open.example/qr", state: "wx" } });
    await setReply(page, "wechat_poll_login", { ok: true, value: { status: "completed", code: "c1", user: null, error: null } });
    await setReply(page, "login_with_wechat_code", { ok: false, error: "Login failed. Check your network and try again" });
    await page.getByTestId("sign-in-wechat").click();
    await settle(page);
    assert.equal(await page.getByTestId("sign-in-error").textContent(), "Login failed. Check your network and try again");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("says it is opening the browser, then waits with Open Google again, then signs in with a spinner", async () => {
    const { page } = await openDialog({ "plugin:opener|open_url": "pending" });
    await page.getByTestId("sign-in-google").click();
    await settle(page);
    assert.equal(await googleButton(page), "Opening browser...");
    assert.equal(await page.getByTestId("sign-in-google").isDisabled(), true);
    await page.close();

    const next = await openDialog({ login_with_supabase_auth_code: "pending" });
    const p = next.page;
    await p.getByTestId("sign-in-google").click();
    await settle(p);
    assert.deepEqual((await calls(p, "plugin:opener|open_url")).map((c) => c.args.url), ["https://accounts.example/?state=s1"]);
    assert.equal(await dialogState(p), "waiting");
    assert.equal(await googleButton(p), "Open Google again");
    assert.equal((await p.getByTestId("sign-in-waiting").textContent()).trim(), "Finish signing in in your browser. This window updates by itself.");
    const record = JSON.parse(await pending(p));
    assert.equal(record.state, "s1");
    assert.ok(record.startedAt >= NOW.getTime() && record.startedAt < NOW.getTime() + 600_000, String(record.startedAt));
    await screenshot(p, "main-sign-in-waiting");
    // The poll a second later brings the code: the exchange runs with its spinner.
    await setReply(p, "google_poll_login", { ok: true, value: { status: "completed", code: "c1", user: null, error: null } });
    await p.clock.runFor(1000);
    await settle(p);
    assert.equal(await dialogState(p), "exchanging");
    assert.equal((await p.getByTestId("sign-in-exchanging").textContent()).trim(), "Signing in...");
    assert.equal(await p.getByTestId("sign-in-exchanging").locator(".sign-in-spinner").count(), 1);
    assert.equal(await p.getByTestId("sign-in-google").isDisabled(), true);
    assert.deepEqual((await calls(p, "login_with_supabase_auth_code")).map((c) => c.args), [{ code: "c1" }]);
    await screenshot(p, "main-sign-in-exchanging");
    await p.close();
  });

  it("shows the expired state when the 300 s of polling run out", async () => {
    const { page } = await openDialog();
    await page.getByTestId("sign-in-google").click();
    await settle(page);
    await page.clock.runFor(300_000);
    await settle(page);
    // The poll that comes due past the window shows the expired state.
    for (let i = 0; i < 5 && (await dialogState(page)) !== "error"; i += 1) {
      await page.clock.runFor(1000);
      await settle(page);
    }
    const dialog = page.getByTestId("sign-in-dialog");
    assert.deepEqual([await dialog.getAttribute("data-state"), await dialog.getAttribute("data-error")], ["error", "expired"]);
    assert.equal(await page.getByTestId("sign-in-error").textContent(), "Sign-in expired. Please try again.");
    assert.equal(await googleButton(page), "Try again");
    assert.equal(await pending(page), null);
    await screenshot(page, "main-sign-in-expired-window");
    // Try again starts a new browser sign-in.
    await page.getByTestId("sign-in-google").click();
    await settle(page);
    assert.equal((await calls(page, "google_get_authorize_url")).length, 2);
    assert.equal(await dialogState(page), "waiting");
    await page.close();
  });

  it("resumes a pending sign-in and finishes it with the callback link", async () => {
    const user = { id: "u-9", displayName: "Grace", avatarUrl: null };
    const { page } = await openDialog({ login_with_supabase_callback: { ok: true, value: { user } } }, (p) =>
      p.addInitScript(([key, at]) => localStorage.setItem(key, JSON.stringify({ state: "s7", startedAt: at })), [PENDING_KEY, NOW.getTime() - 60_000]),
    );
    assert.equal(await dialogState(page), "waiting");
    assert.equal(await googleButton(page), "Open Google again");
    assert.deepEqual((await calls(page, "google_poll_login")).map((c) => c.args), [{ state: "s7" }]);
    // A link that is no callback is ignored; the callback is exchanged with the pending state.
    await dispatch(page, "deep-link://new-url", ["app.dovize.desktop://other", "app.dovize.desktop://auth/callback?code=x&state=s7"]);
    await page.getByTestId("sign-in-dialog").waitFor({ state: "detached" });
    await settle(page);
    assert.deepEqual((await calls(page, "login_with_supabase_callback")).map((c) => c.args), [
      { callbackUrl: "app.dovize.desktop://auth/callback?code=x&state=s7", expectedState: "s7" },
    ]);
    assert.equal(await pending(page), null);
    assert.match(await page.getByTestId("sidebar").textContent(), /Grace/);
    await page.close();
  });

  it("opens the WeChat QR page in the browser and shows the flow's failures in the interface language", async () => {
    const { page, problems } = await openDialog({
      wechat_get_authorize_url: { ok: true, value: { url: "https://open.example/qr", state: "wx" } },
      wechat_poll_login: { ok: true, value: { status: "pending", code: null, user: null, error: null } },
    });
    await page.getByTestId("sign-in-wechat").click();
    await settle(page);
    assert.deepEqual((await calls(page, "plugin:opener|open_url")).map((c) => c.args.url), ["https://open.example/qr"]);
    assert.deepEqual([await dialogState(page), await page.getByTestId("sign-in-dialog").getAttribute("data-flow")], ["waiting", "wechat"]);
    assert.equal((await page.getByTestId("sign-in-waiting").textContent()).trim(), "Scan the code in your browser with WeChat. This window updates by itself.");
    assert.equal(await googleButton(page), "Sign in with Google");
    await setReply(page, "wechat_poll_login", { ok: true, value: { status: "failed", code: null, user: null, error: "code_exchange_failed" } });
    await page.clock.runFor(1000);
    await settle(page);
    assert.deepEqual([await dialogState(page), await page.getByTestId("sign-in-dialog").getAttribute("data-flow")], ["error", "wechat"]);
    assert.equal(await page.getByTestId("sign-in-error").textContent(), "WeChat sign-in failed. Please try again.");
    assert.equal(await page.getByTestId("sign-in-wechat").textContent(), "Try again");
    assert.equal(await googleButton(page), "Sign in with Google");
    await setReply(page, "wechat_poll_login", { ok: true, value: { status: "failed", code: null, user: null, error: "user_create_failed" } });
    await page.getByTestId("sign-in-wechat").click();
    await settle(page);
    assert.equal(await page.getByTestId("sign-in-error").textContent(), "Sign-in failed. Please try again later.");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
