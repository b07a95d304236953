// The pages of the Chinese edition: the sign-in dialog's Chinese texts, and
// the back end's fixed Chinese texts shown as they arrive.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { dispatch, openMainAt, screenshot, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ build: { config: "vite.config.ts", prefix: "dovize-cn-pages-", env: { DOVIZE_EDITION: "cn" } } });

const NOW = new Date(2026, 2, 10, 15, 0);

describe("the Chinese interface", () => {
  it("shows the sign-in dialog with its Chinese texts", async () => {
    const { page, problems } = await openMainAt(browser.context, null, {
      time: NOW,
      replies: {
        get_current_deep_link_urls: { ok: true, value: [] },
        google_get_authorize_url: { ok: true, value: { url: "https://accounts.example/?state=s1", state: "s1" } },
        "plugin:opener|open_url": { ok: true, value: null },
        google_poll_login: { ok: true, value: { status: "pending", code: null, user: null, error: null } },
        wechat_get_authorize_url: { ok: true, value: { url: "https://open.example/qr", state: "wx" } },
        wechat_poll_login: { ok: true, value: { status: "failed", code: null, user: null, error: "code_exchange_failed" } },
      },
    });
    await dispatch(page, "open-login-modal");
    const dialog = page.getByTestId("sign-in-dialog");
    await dialog.waitFor();
    assert.equal(await dialog.locator("h2").textContent(), "登录 Vovadede");
    assert.equal(await dialog.locator(".sign-in-subtitle").textContent(), "使用你的 Google 账号继续");
    assert.equal(await page.getByTestId("sign-in-google").textContent(), "使用 Google 登录");
    await screenshot(page, "main-sign-in-dialog-zh");
    await page.getByTestId("sign-in-google").click();
    await settle(page);
    assert.equal(await page.getByTestId("sign-in-google").textContent(), "再次打开 Google");
    assert.equal((await page.getByTestId("sign-in-waiting").textContent()).trim(), "请在浏览器中完成登录，完成后此窗口会自动更新。");
    // The WeChat flow's own texts stay as they are in Chinese.
    await page.getByTestId("sign-in-wechat").click();
    await settle(page);
    assert.equal(await page.getByTestId("sign-in-error").textContent(), "微信登录失败，请重试");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("keeps a fixed Chinese text of the back end unchanged", async () => {
    const failed = { id: "a9", role: "assistant", content: [], error: "AI 调用失败，请稍后再试" };
    const { page } = await openMainAt(browser.context, "chat", {
      time: NOW,
      config: { auth: { user: { id: "u1", displayName: "Ada" } }, ai: { chat: { provider: "dovize_member", model: "dovize-advanced" } } },
      replies: { load_chat_session: { ok: true, value: { messages: [{ id: "u1", role: "user", content: [{ type: "text", text: "hi" }] }, failed] } } },
    });
    await page.getByTestId("chat-message-error").waitFor();
    assert.equal(await page.getByTestId("chat-message-error").textContent(), "AI 调用失败，请稍后再试");
    await page.close();
  });
});
