// The main window against the stub: start-up, navigation, the title bar,
// the hotkey upgrade, the stored role answer and the usage guide.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { NOW, openMain, record, replies } from "./main-window.mjs";
import { calls, dispatch, openPage, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });

describe("main window shell", () => {
  it("starts after the probe, shows the sidebar and routes between kept pages", async () => {
    const { page, problems } = await openMain(browser.context);
    // The start-up probe comes first (the Models page asks again for its own states).
    assert.deepEqual((await calls(page, "check_model_status"))[0].args, { modelType: "sensevoice-small" });
    assert.equal((await calls(page, "list_audio_devices")).length, 1);
    await page.getByTestId("nav-model").click();
    assert.equal(await page.getByTestId("page-home").isHidden(), true);
    assert.equal(await page.getByTestId("page-model").isVisible(), true);
    // A page outside the accepted ones changes nothing; settings with a section opens that tab.
    await dispatch(page, "navigate-to-page", "chat");
    await settle(page);
    assert.equal(await page.getByTestId("page-model").isVisible(), true);
    await dispatch(page, "navigate-to-page", { page: "settings", section: "about" });
    await page.locator('[data-testid="settings-page"][data-tab="about"]').waitFor();
    await page.getByTestId("version").filter({ hasText: "v0.7.6" }).waitFor();
    await screenshot(page, "main-settings-about");
    await page.getByTestId("back-to-app").click();
    assert.equal(await page.getByTestId("page-model").isVisible(), true);
    // Ctrl+, opens the settings page.
    await page.keyboard.press("Control+Comma");
    await page.getByTestId("settings-page").waitFor();
    assert.equal(await page.getByTestId("page-settings").isVisible(), true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows the first run without a finished flag and the minimal tree after four failed loads", async () => {
    const { page } = await openPage(browser.context, "/", {
      replies: replies({ get_config: { ok: false, error: "down" }, log_frontend_config_event: { ok: true, value: null } }),
      beforeLoad: async (p) => {
        await p.clock.install({ time: NOW });
        await p.addInitScript(() => localStorage.removeItem("hasCompletedOnboarding"));
      },
    });
    for (let i = 0; i < 60 && (await page.getByTestId("main-root").getAttribute("data-state")) !== "onboarding"; i += 1) {
      await page.clock.runFor(100);
      await settle(page);
    }
    assert.equal(await page.getByTestId("main-root").getAttribute("data-state"), "onboarding");
    assert.equal((await calls(page, "get_config")).length, 4);
    assert.deepEqual((await calls(page, "log_frontend_config_event")).map((c) => c.args), [{ source: "app.load_config", event: "get_config_failed_using_default" }]);
    await screenshot(page, "main-onboarding-welcome");
    await page.close();
  });

  it("dims the window chrome while a dialog is open", async () => {
    const { page } = await openMain(browser.context, { get_transcriptions: { ok: true, value: { records: [record("a")] } } });
    await page.getByTestId("record-card").waitFor();
    await page.getByTestId("card-delete").click();
    await page.getByTestId("confirm-backdrop").waitFor();
    await settle(page);
    await page.getByRole("button", { name: "Cancel" }).click();
    await settle(page);
    assert.deepEqual((await calls(page, "set_window_chrome_dim")).map((c) => c.args.dim), [true, false]);
    await page.close();
  });
});

describe("hotkey upgrade wizard", () => {
  it("is offered without a unified mode and reports a read-back mismatch", async () => {
    const old = { theme: "light", language: "en", recording_hotkey: { keys: ["RCtrl"] }, freemode_hotkey: { keys: ["F8"] } };
    const { page } = await openMain(browser.context, { get_config: { ok: true, value: old } });
    await page.getByTestId("hotkey-wizard").waitFor();
    await page.getByTestId("wizard-start").click();
    await page.getByTestId("habit-hold").click();
    await screenshot(page, "main-hotkey-wizard");
    await page.getByTestId("wizard-complete").click();
    await page.getByTestId("wizard-error").waitFor();
    assert.equal(await page.getByTestId("wizard-error").textContent(), "The hotkey configuration could not be saved. Please try again.");
    const saved = (await calls(page, "save_config")).at(-1).args;
    assert.equal(saved.source, "hotkey_upgrade_modal.complete");
    assert.deepEqual(saved.config.unified_hotkey, { keys: ["RCtrl"], block_keys: true });
    assert.deepEqual([saved.config.unified_hotkey_mode, saved.config.short_press_action, saved.config.long_press_action], ["LongPressRecord", "VoiceAssistant", "VoiceInput"]);
    // The back end now answers with what was saved: the wizard closes.
    await setReply(page, "get_config", { ok: true, value: saved.config });
    await page.getByTestId("wizard-complete").click();
    await page.getByTestId("hotkey-wizard").waitFor({ state: "detached" });
    await page.close();
  });
});

describe("title bar", () => {
  it("minimises, maximises and restores by the window's state, and close only hides the window", async () => {
    const { page, problems } = await openMain(browser.context, {
      "plugin:window|is_maximized": { ok: true, value: false },
      "plugin:window|minimize": { ok: true, value: null },
      "plugin:window|internal_toggle_maximize": { ok: true, value: null },
      "plugin:window|hide": { ok: true, value: null },
      "plugin:window|start_dragging": { ok: true, value: null },
    });
    const bar = page.getByTestId("titlebar");
    assert.equal((await bar.boundingBox()).height, 40);
    assert.equal(await bar.locator(".titlebar-name").textContent(), "Dovize");
    const maximize = page.getByTestId("window-maximize");
    assert.equal(await maximize.getAttribute("aria-label"), "Maximize");
    await page.getByTestId("window-minimize").click();
    assert.equal((await calls(page, "plugin:window|minimize")).length, 1);
    await screenshot(page, "main-titlebar");

    // The back end now reports the window maximised: the button turns into Restore.
    await setReply(page, "plugin:window|is_maximized", { ok: true, value: true });
    await maximize.click();
    await page.locator('[data-testid="window-maximize"][data-maximized="true"]').waitFor();
    assert.equal(await maximize.getAttribute("aria-label"), "Restore");
    assert.equal((await calls(page, "plugin:window|internal_toggle_maximize")).length, 1);
    // A resize made elsewhere (the window manager) is read back too.
    await setReply(page, "plugin:window|is_maximized", { ok: true, value: false });
    await page.setViewportSize({ width: 1210, height: 800 });
    await page.locator('[data-testid="window-maximize"][data-maximized="false"]').waitFor();
    assert.equal(await maximize.getAttribute("aria-label"), "Maximize");

    // Dragging starts from the empty stretch of the bar.
    await page.getByTestId("titlebar-drag").dispatchEvent("mousedown", { button: 0, detail: 1 });
    await settle(page);
    assert.equal((await calls(page, "plugin:window|start_dragging")).length, 1);

    // Close hides the window and leaves the page where it was.
    await page.getByTestId("nav-model").click();
    await page.getByTestId("window-close").click();
    await settle(page);
    assert.equal((await calls(page, "plugin:window|hide")).length, 1);
    assert.equal((await calls(page, "plugin:window|close")).length, 0);
    assert.equal(await page.getByTestId("page-model").isVisible(), true);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("stored role answer", () => {
  const roleAnswer = (id) => JSON.stringify({ anonymousUserId: id, role: "developer", roleDetail: "", flowVersion: 3 });
  const withRole = (sync) => async (page) => {
    await page.clock.install({ time: NOW });
    await page.addInitScript((stored) => {
      localStorage.setItem("hasCompletedOnboarding", "true");
      localStorage.setItem("hasSeenWhatsNew_v0.7.0", "true");
      localStorage.setItem("dvz_user_role", "developer");
      if (stored) localStorage.setItem("dvz_user_role_sync_v1", stored);
      else localStorage.removeItem("dvz_user_role_sync_v1");
    }, sync);
  };
  const open = async (extra, sync) => {
    const opened = await openPage(browser.context, "/", { replies: replies(extra), beforeLoad: withRole(sync) });
    await opened.page.clock.runFor(200);
    await opened.page.locator('[data-testid="main-root"][data-state="ready"]').waitFor();
    await settle(opened.page);
    return opened.page;
  };
  const stored = (page) => page.evaluate(() => localStorage.getItem("dvz_user_role_sync_v1"));

  it("is sent at start-up, and not again once the back end has it", async () => {
    const ok = { get_user_id: { ok: true, value: "anon-7" }, submit_onboarding_role: { ok: true, value: null } };
    let page = await open(ok, null);
    const sent = await calls(page, "submit_onboarding_role");
    assert.equal(sent.length, 1);
    assert.equal(sent[0].args.roleKey, "developer");
    assert.equal(sent[0].args.roleDetail, "");
    assert.equal(sent[0].args.onboardingFlowVersion, 3);
    assert.equal(await stored(page), roleAnswer("anon-7"));
    await page.close();
    page = await open(ok, roleAnswer("anon-7"));
    // One read for the role answer, one for the usage events.
    assert.equal((await calls(page, "get_user_id")).length, 2);
    assert.equal((await calls(page, "submit_onboarding_role")).length, 0);
    await page.close();
  });

  it("is tried again when the network comes back after a failed send", async () => {
    const page = await open({ get_user_id: { ok: true, value: "anon-7" }, submit_onboarding_role: { ok: false, error: "offline" }, refresh_http_client: { ok: true, value: null } }, null);
    assert.equal((await calls(page, "submit_onboarding_role")).length, 1);
    assert.equal(await stored(page), null);
    await setReply(page, "submit_onboarding_role", { ok: true, value: null });
    // Going off-line refreshes the client only.
    await page.evaluate(() => window.dispatchEvent(new Event("offline")));
    await settle(page);
    assert.equal((await calls(page, "refresh_http_client")).length, 1);
    assert.equal((await calls(page, "submit_onboarding_role")).length, 1);
    await page.evaluate(() => window.dispatchEvent(new Event("online")));
    await settle(page);
    assert.equal((await calls(page, "refresh_http_client")).length, 2);
    assert.equal((await calls(page, "submit_onboarding_role")).length, 2);
    assert.equal(await stored(page), roleAnswer("anon-7"));
    await page.close();
  });

  it("is sent for the new user after a sign-in", async () => {
    const page = await open({
      get_user_id: { ok: true, value: "anon-7" },
      submit_onboarding_role: { ok: true, value: null },
      get_current_deep_link_urls: { ok: true, value: [] },
      google_get_authorize_url: { ok: true, value: { url: "https://accounts.example/authorize", state: "st-1" } },
      "plugin:opener|open_url": { ok: true, value: null },
      google_poll_login: { ok: true, value: { status: "completed", code: "code-1" } },
      login_with_supabase_auth_code: { ok: true, value: { user: { id: "u-1", displayName: "Ada", avatarUrl: null } } },
    }, roleAnswer("anon-7"));
    assert.equal((await calls(page, "submit_onboarding_role")).length, 0);
    // Signed in, the back end reports the account's id.
    await setReply(page, "get_user_id", { ok: true, value: "u-1" });
    await dispatch(page, "open-login-modal");
    await page.getByTestId("sign-in-google").click();
    await page.clock.runFor(1100);
    await page.getByTestId("sign-in-dialog").waitFor({ state: "detached" });
    await settle(page);
    const sent = await calls(page, "submit_onboarding_role");
    assert.equal(sent.length, 1);
    assert.equal(await stored(page), roleAnswer("u-1"));
    await page.close();
  });
});

describe("usage guide", () => {
  it("opens from the home hint with the shortcut's actions and closes on Escape", async () => {
    const { page } = await openMain(browser.context);
    await page.getByTestId("demo-link").click();
    const guide = page.getByTestId("usage-guide");
    await guide.waitFor();
    assert.match(await guide.locator("h2").textContent(), /^Hold for ZI Vavev, tap for AI Dictation$/);
    assert.equal((await page.getByTestId("usage-guide-subtitle").textContent()).replace(/\s+/g, " ").trim(), "Press Right Alt in any app");
    await screenshot(page, "main-usage-guide");
    await page.keyboard.press("Escape");
    await guide.waitFor({ state: "detached" });
    await page.close();
  });
});
