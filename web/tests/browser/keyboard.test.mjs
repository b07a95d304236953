// The main window from the keyboard alone: every first-run screen, the
// account and "More" menus and the update dialog, with Tab, Enter, Space and
// Escape.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { NOW, openMain, record, replies } from "./main-window.mjs";
import { calls, dispatch, focused, openPage, screenshot, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });

// Tab (or Shift+Tab) until the control with `testId` has the focus; fails
// after `limit` presses.
async function tabTo(page, testId, { limit = 20, back = false } = {}) {
  for (let i = 0; i < limit; i += 1) {
    if ((await focused(page)) === testId) return i;
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
  }
  assert.fail(`${testId} not reached in ${limit} presses; focus on ${await focused(page)}`);
}

async function openFirstRun(extra = {}, at = null) {
  const opened = await openPage(browser.context, "/", {
    replies: replies({
      pause_global_hotkeys: { ok: true, value: null },
      stop_mouse_monitor: { ok: true, value: null },
      resume_global_hotkeys: { ok: true, value: null },
      get_user_id: { ok: true, value: "anon-1" },
      submit_onboarding_role: { ok: true, value: null },
      list_notes: { ok: true, value: [{ id: "n1", always_load_role: "about_me", revision: 7 }] },
      get_note: { ok: true, value: { id: "n1", content: "# About me\nRole: old", description: "About me", revision: 7 } },
      save_note_with_metadata: { ok: true, value: null },
      get_current_deep_link_urls: { ok: true, value: [] },
      "plugin:autostart|enable": { ok: true, value: null },
      ...extra,
    }),
    beforeLoad: async (p) => {
      await p.clock.install({ time: NOW });
      await p.addInitScript((s) => {
        localStorage.clear();
        if (s !== null) {
          localStorage.setItem("onboardingStepIndex", String(s));
          localStorage.setItem("onboardingFlowVersion", "3");
        }
      }, at);
    },
  });
  await opened.page.clock.runFor(200);
  await opened.page.getByTestId("onboarding").waitFor();
  await settle(opened.page);
  return opened;
}

const step = (page) => page.getByTestId("onboarding").getAttribute("data-step");

describe("first run from the keyboard", () => {
  it("goes through every screen with Enter, Space and Tab, the role step included", async () => {
    const { page, problems } = await openFirstRun();
    assert.equal(await focused(page), "get-started");
    await page.keyboard.press("Enter");
    // The demo steps: Continue has the focus each time.
    for (const next of ["2", "3", "4"]) {
      await settle(page);
      assert.equal(await focused(page), "onboarding-continue");
      await page.keyboard.press("Enter");
      await page.locator(`[data-testid="onboarding"][data-step="${next}"]`).waitFor();
    }
    // Reached with Enter on Continue, which is off until a role is chosen:
    // the focus is on the first role, not lost.
    await settle(page);
    assert.equal(await focused(page), "role-founder");
    assert.equal(await page.getByTestId("onboarding-continue").isDisabled(), true);
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "role-sales");
    await page.keyboard.press(" ");
    assert.equal(await page.getByTestId("role-sales").getAttribute("aria-pressed"), "true");
    await screenshot(page, "keyboard-onboarding-role");
    await tabTo(page, "onboarding-continue");
    await page.keyboard.press("Enter");
    await page.locator('[data-testid="onboarding"][data-step="5"]').waitFor();
    await settle(page);
    assert.equal(await focused(page), "onboarding-continue");
    assert.deepEqual((await calls(page, "submit_onboarding_role")).map((c) => c.args.roleKey), ["sales"]);
    // A step dot goes back with Enter; the role step puts the focus on the chosen role.
    await tabTo(page, "Role", { back: true });
    await page.keyboard.press("Enter");
    await page.locator('[data-testid="onboarding"][data-step="4"]').waitFor();
    await settle(page);
    assert.equal(await focused(page), "role-sales");
    // Other: its text field takes the focus.
    await tabTo(page, "role-other");
    await page.keyboard.press("Enter");
    await settle(page);
    assert.equal(await focused(page), "role-other-text");
    await page.keyboard.type("Pilot");
    await tabTo(page, "onboarding-continue");
    await page.keyboard.press("Enter");
    await page.locator('[data-testid="onboarding"][data-step="5"]').waitFor();
    await settle(page);
    await page.keyboard.press("Enter");
    // The model step: the chosen path has the focus; Tab and Space choose the other.
    await page.locator('[data-testid="onboarding"][data-step="6"]').waitFor();
    await settle(page);
    assert.equal(await focused(page), "path-member");
    await page.keyboard.press("Tab");
    await page.keyboard.press(" ");
    assert.equal(await page.getByTestId("path-apikey").getAttribute("aria-pressed"), "true");
    await tabTo(page, "onboarding-continue");
    await page.keyboard.press("Enter");
    for (let i = 0; i < 10; i += 1) {
      await page.clock.runFor(100);
      await settle(page);
    }
    await page.getByTestId("models-page").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("opens the sign-in dialog on the member path with the focus in it, and Escape gives it back to Continue", async () => {
    const { page } = await openFirstRun({}, 6);
    await tabTo(page, "onboarding-continue");
    await page.keyboard.press("Enter");
    const dialog = page.getByTestId("sign-in-dialog");
    await dialog.waitFor();
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelector('[data-testid="sign-in-dialog"]').contains(document.activeElement)), true);
    // Tab stays inside the dialog.
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.querySelector('[data-testid="sign-in-dialog"]').contains(document.activeElement)), true, `Tab ${i + 1}`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await focused(page), "onboarding-continue");
    await page.close();
  });
});

describe("menus from the keyboard", () => {
  it("opens the account menu with Enter, moves with the arrows and closes on Escape, giving the focus back", async () => {
    const { page, problems } = await openMain(browser.context);
    const entry = page.getByTestId("account-entry");
    await entry.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByTestId("account-menu");
    await menu.waitFor();
    assert.equal(await entry.getAttribute("aria-expanded"), "true");
    assert.equal(await focused(page), "sign-in");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(page), "menu-settings");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(page), "Help & Feedback");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(page), "account-entry");
    // Space opens it too, and an item chosen with Enter closes it.
    await page.keyboard.press(" ");
    await menu.waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.getByTestId("settings-page").waitFor();
    assert.equal(await menu.count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("closes the history's More menus on Escape and on Tab away, the focus back on their button", async () => {
    const { page } = await openMain(browser.context, { get_transcriptions: { ok: true, value: { records: [record("a")] } } });
    await page.getByTestId("record-card").first().waitFor();
    await settle(page);
    for (const [button, menu, first] of [["list-more", "list-menu", "clear-records"], ["card-more", "card-menu", "card-play"]]) {
      await page.getByTestId(button).focus();
      await page.keyboard.press("Enter");
      await page.getByTestId(menu).waitFor();
      assert.equal(await focused(page), first, button);
      await page.keyboard.press("Escape");
      await page.getByTestId(menu).waitFor({ state: "detached" });
      assert.equal(await focused(page), button);
      await page.keyboard.press("Enter");
      await page.getByTestId(menu).waitFor();
      await page.keyboard.press("End");
      await page.keyboard.press("Tab");
      await settle(page);
      assert.equal(await page.getByTestId(menu).count(), 0, `${menu} closed once the focus left it`);
    }
    // Only the topmost layer closes: Escape in the clear dialog opened from
    // the menu leaves the page as it was.
    await page.getByTestId("list-more").focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
    await page.getByTestId("clear-dialog").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("clear-dialog").waitFor({ state: "detached" });
    assert.equal((await calls(page, "clear_transcriptions")).length, 0);
    await page.close();
  });
});

describe("update dialog from the keyboard", () => {
  const UPDATE = { version: "0.8.0", date: "2026-05-12T00:00:00Z", body: "First" };
  for (const platform of ["windows", "linux"]) {
    it(`puts the focus on its main button and closes on Escape (${platform})`, async () => {
      const { page } = await openMain(browser.context, { check_for_update: { ok: true, value: UPDATE }, download_and_install_update: { ok: true, value: null } }, { platform });
      await dispatch(page, "navigate-to-page", { page: "settings", section: "about" });
      const check = page.getByTestId("check-update");
      await check.focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByTestId("update-dialog");
      await dialog.waitFor();
      await settle(page);
      assert.equal(await focused(page), "update-now");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await focused(page), "check-update");
      assert.equal(await page.getByTestId("settings-page").count(), 1, "Escape closed the dialog, not the settings");
      if (platform === "linux") {
        // After the download: Escape closes it as Close does.
        await page.keyboard.press("Enter");
        await dialog.waitFor();
        await settle(page);
        await page.keyboard.press("Enter");
        await page.getByTestId("update-kept").waitFor();
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        assert.equal((await calls(page, "download_and_install_update")).length, 1);
      }
      await page.close();
    });
  }
});

describe("dialogs after the first run, from the keyboard", () => {
  it("puts the focus in What's new and in the usage guide over it, and Escape closes the top one only", async () => {
    const { page, problems } = await openPage(browser.context, "/", {
      replies: replies(),
      beforeLoad: async (p) => {
        await p.clock.install({ time: NOW });
        await p.addInitScript(() => {
          localStorage.clear();
          localStorage.setItem("hasCompletedOnboarding", "true");
        });
      },
    });
    await page.clock.runFor(200);
    const news = page.getByTestId("whats-new");
    await news.waitFor();
    await settle(page);
    assert.equal(await focused(page), "whats-new-start");
    for (let i = 0; i < 4; i += 1) {
      await page.keyboard.press("Tab");
      assert.equal(await news.evaluate((el) => el.contains(document.activeElement)), true, `Tab ${i + 1} stays in the dialog`);
    }
    await tabTo(page, "whats-new-demo");
    await page.keyboard.press("Enter");
    const guide = page.getByTestId("usage-guide");
    await guide.waitFor();
    assert.equal(await guide.evaluate((el) => el.contains(document.activeElement)), true);
    await page.keyboard.press("Escape");
    await guide.waitFor({ state: "detached" });
    assert.equal(await news.count(), 1, "What's new stays");
    assert.equal(await focused(page), "whats-new-demo");
    await page.keyboard.press("Escape");
    await news.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("walks the shortcut upgrade with Enter, the focus on each step's choice", async () => {
    const old = { theme: "light", language: "en", recording_hotkey: { keys: ["RCtrl"] }, freemode_hotkey: { keys: ["F8"] } };
    const { page } = await openMain(browser.context, { get_config: { ok: true, value: old } });
    await page.getByTestId("hotkey-wizard").waitFor();
    await settle(page);
    assert.equal(await focused(page), "wizard-start");
    await page.keyboard.press("Enter");
    await page.locator('[data-testid="hotkey-wizard"][data-step="1"]').waitFor();
    await settle(page);
    assert.equal(await focused(page), "habit-toggle");
    await page.keyboard.press("Enter");
    await page.locator('[data-testid="hotkey-wizard"][data-step="2"]').waitFor();
    await settle(page);
    assert.equal(await focused(page), "wizard-complete");
    await page.close();
  });
});
