// The main window's shell against the stub: the usage events (what goes to
// send_analytics_event, when, and the marks kept in local storage) and the
// sign-in dialog's texts.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, openMainAt, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser();

const NOW = new Date(2026, 2, 10, 15, 0);
const RECORDS = [
  { id: "a", text: "One", timestamp: Math.floor(NOW.getTime() / 1000) - 60, status: "success", record_type: "voice_input", duration_ms: 61_000 },
  { id: "b", text: "", timestamp: Math.floor(NOW.getTime() / 1000) - 120, status: "error", record_type: "voice_input", duration_ms: 9_000 },
  { id: "c", text: "Three", timestamp: Math.floor(NOW.getTime() / 1000) - 180, status: "cancelled", record_type: "voice_input", duration_ms: 500 },
];
const REPLIES = {
  get_transcriptions: { ok: true, value: { records: RECORDS } },
  // The back end's sum over RECORDS of every record that did not fail.
  get_transcription_totals: { ok: true, value: { total_duration_ms: 61_500 } },
  get_user_id: { ok: true, value: "anon-1" },
  send_analytics_event: { ok: true, value: null },
  get_current_recording_mode: { ok: true, value: "Toggle" },
  get_last_trigger_source: { ok: true, value: "keyboard" },
  check_ai_correction_status: { ok: true, value: true },
};
const CONFIG = { language: "en", freemode_hotkey: { keys: ["LCtrl", "Space"], block_keys: true }, recording_hotkey: { keys: ["RAlt"], block_keys: true } };

const sent = async (page) => (await calls(page, "send_analytics_event")).map((c) => c.args);
const mark = (page, name) => page.evaluate((n) => localStorage.getItem(`analytics_${n}`), name);
const confirm = async (page, name) => {
  await dispatch(page, "analytics-success", { event_name: name });
  await settle(page);
};
const clearMarks = (page) => page.addInitScript(() => {
  if (sessionStorage.getItem("marksCleared")) return;
  sessionStorage.setItem("marksCleared", "1");
  for (const key of Object.keys(localStorage)) if (key.startsWith("analytics_")) localStorage.removeItem(key);
});

describe("usage events", () => {
  it("sends each daily event once a day, marked only on the back end's confirmation", async () => {
    const { page, problems } = await openMainAt(browser.context, null, { config: CONFIG, replies: REPLIES, time: NOW, beforeLoad: clearMarks });
    await settle(page);
    // Start-up: the daily activity with the back end's total time of the records that did not fail.
    assert.deepEqual(await sent(page), [{ eventName: "user_active", extra: { total_duration_ms: 61_500 } }]);
    assert.equal(await mark(page, "user_active"), null);
    await confirm(page, "user_active");
    assert.equal(await mark(page, "user_active"), "2026-03-10");

    // A recording starts: user_active is marked; user_used and the once-only correction event go out.
    await dispatch(page, "recording-status-changed", "recording");
    await settle(page);
    assert.deepEqual((await sent(page)).slice(1), [
      { eventName: "user_used", extra: { recording_mode: "Toggle", hotkey: "LCtrl+Space", trigger_type: "keyboard", language: "en", model_type: "sensevoice-small" } },
      { eventName: "ai_correction_enabled", extra: null },
    ]);
    await confirm(page, "user_used");
    await confirm(page, "ai_correction_enabled");
    assert.equal(await mark(page, "ai_correction_enabled"), "true");

    // A ZI Vavev record; a dictation sends nothing.
    await dispatch(page, "transcription-added", { id: "n1", record_type: "voice_input", status: "success", text: "x", timestamp: 1 });
    await dispatch(page, "transcription-added", { id: "n2", record_type: "voice_assistant", status: "success", text: "y", timestamp: 1, ai_token_usage: { prompt_tokens: 12, completion_tokens: 3 }, ai_duration_ms: 900, ai_model: "m" });
    await settle(page);
    assert.deepEqual((await sent(page)).slice(3), [{ eventName: "user_voice_assistant", extra: { input_tokens: 12, output_tokens: 3, duration_ms: 900, model: "m" } }]);

    // Window focus: open_home, once while it is on its way and after its confirmation;
    // a failure lets it go out again.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    await dispatch(page, "analytics-failed", { event_name: "open_home", error: "Server error: 500" });
    await settle(page);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    await confirm(page, "open_home");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    assert.deepEqual((await sent(page)).slice(4).map((e) => e.eventName), ["open_home", "open_home"]);

    // The same day: a second recording and the five-minute tick send nothing new.
    await dispatch(page, "recording-status-changed", "recording");
    await page.clock.runFor(5 * 60_000);
    await settle(page);
    assert.equal((await sent(page)).length, 6);

    // The next day's five-minute tick sends user_active again; the once-only event never again.
    await page.clock.fastForward("24:00:00");
    await page.clock.runFor(5 * 60_000);
    await settle(page);
    await dispatch(page, "recording-status-changed", "recording");
    await settle(page);
    assert.deepEqual((await sent(page)).slice(6).map((e) => e.eventName), ["user_active", "user_used"]);
    assert.equal((await calls(page, "get_user_id")).length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("sends nothing without an anonymous id", async () => {
    const { page } = await openMainAt(browser.context, null, {
      config: CONFIG,
      replies: { ...REPLIES, get_user_id: { ok: true, value: null } },
      time: NOW,
      beforeLoad: clearMarks,
    });
    await settle(page);
    await dispatch(page, "recording-status-changed", "recording");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await settle(page);
    assert.deepEqual(await sent(page), []);
    // Read at the first event and once more, then never again.
    assert.equal((await calls(page, "get_user_id")).length, 2);
    await page.close();
  });
});

describe("sign-in dialog", () => {
  it("shows the expired, unverified and failed texts with a Try again button", async () => {
    const { page } = await openMainAt(browser.context, null, {
      time: NOW,
      replies: {
        get_current_deep_link_urls: { ok: true, value: [] },
        google_get_authorize_url: { ok: true, value: { url: "https://accounts.example/?state=s1", state: "s1" } },
        "plugin:opener|open_url": { ok: true, value: null },
        google_poll_login: { ok: true, value: { status: "expired" } },
      },
    });
    await dispatch(page, "open-login-modal");
    const dialog = page.getByTestId("sign-in-dialog");
    await dialog.waitFor();
    const attempt = async () => {
      await page.getByTestId("sign-in-google").click();
      await settle(page);
      await page.clock.runFor(1100);
      await settle(page);
      await page.locator('[data-testid="sign-in-dialog"][data-state="error"]').waitFor();
      return dialog.locator(".sign-in-error").textContent();
    };
    assert.equal(await attempt(), "Sign-in expired. Please try again.");
    assert.equal(await page.getByTestId("sign-in-google").textContent(), "Try again");
    await screenshot(page, "main-sign-in-expired");
    await setReply(page, "google_poll_login", { ok: true, value: { status: "completed", code: "c1" } });
    await setReply(page, "login_with_supabase_auth_code", { ok: false, error: "登录状态校验失败" });
    assert.equal(await attempt(), "Sign-in could not be verified. Please try again.");
    await setReply(page, "login_with_supabase_auth_code", { ok: false, error: "network down" });
    assert.equal(await attempt(), "Sign-in failed. Please try again.");
    await page.close();
  });
});
