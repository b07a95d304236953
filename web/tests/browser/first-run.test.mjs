// The main window's first run against the stub: the demos, the role
// question, the chosen shortcut and the update dialog.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { NOW, openMain, replies } from "./main-window.mjs";
import { calls, dispatch, openPage, screenshot, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });

describe("first run and dialogs", () => {
  async function openFirstRun(extra = {}, step = null) {
    const opened = await openPage(browser.context, "/", {
      replies: replies({
        pause_global_hotkeys: { ok: true, value: null },
        stop_mouse_monitor: { ok: true, value: null },
        resume_global_hotkeys: { ok: true, value: null },
        get_user_id: { ok: true, value: "anon-1" },
        submit_onboarding_role: { ok: true, value: null },
        list_notes: { ok: true, value: [{ id: "n1", always_load_role: "about_me", revision: 7 }] },
        get_note: { ok: true, value: { id: "n1", content: "# About me\nRole: old\nName: Ada", description: "About me", revision: 7 } },
        save_note_with_metadata: { ok: true, value: null },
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
        }, step);
      },
    });
    await opened.page.clock.runFor(200);
    await opened.page.getByTestId("onboarding").waitFor();
    return opened;
  }

  it("plays the keyboard and the hold and tap demos on their scripted times", async () => {
    const { page, problems } = await openFirstRun({}, 0);
    // The clock belongs to the whole browser context: paused here, resumed at the end.
    await page.clock.pauseAt(NOW + 60_000);
    try {
      await playDemos(page, problems);
    } finally {
      await page.clock.resume();
      await page.close();
    }
  });

  async function playDemos(page, problems) {
    const at = async (ms) => {
      await page.clock.runFor(ms);
      await settle(page);
    };
    // The shortcut step: first press 600 ms after it opens, held for 400 ms.
    await page.getByTestId("get-started").click();
    const keyboard = page.getByTestId("keyboard-demo");
    await keyboard.waitFor();
    assert.equal(await keyboard.locator(".main-key").evaluate((el) => el.style.width), "110px");
    // The key to the right of the shortcut is the system key, named as on Linux.
    assert.equal(await keyboard.locator("kbd").last().textContent(), "Super");
    await at(500);
    assert.equal(await keyboard.getAttribute("data-pressed"), "false");
    await at(200);
    assert.equal(await keyboard.getAttribute("data-pressed"), "true");
    await screenshot(page, "main-onboarding-shortcut-pressed");
    await at(400);
    assert.equal(await keyboard.getAttribute("data-pressed"), "false");

    // Hold: down from 700 ms to 1,800 ms, processing until 3,900 ms, then the reply.
    await page.getByTestId("onboarding-continue").click();
    const hold = page.getByTestId("hold-demo");
    await hold.waitFor();
    const state = async (demo) => [await demo.getAttribute("data-phase"), await demo.getAttribute("data-key-down")];
    await at(100);
    assert.deepEqual(await state(hold), ["idle", "false"]);
    await at(700);
    assert.deepEqual(await state(hold), ["recording", "true"]);
    await at(1100);
    assert.deepEqual(await state(hold), ["processing", "false"]);
    // 100 ms into 2.1 s of processing: on the ease-out curve, well short of 90 %.
    const width = parseFloat(await page.getByTestId("demo-progress").locator("span").evaluate((el) => el.style.width));
    assert.ok(width > 20 && width < 35, `progress ${width}`);
    await screenshot(page, "main-onboarding-hold-processing");
    await at(2100);
    assert.deepEqual(await state(hold), ["result", "false"]);
    assert.equal(await page.getByTestId("demo-reply").textContent(), "Hi Alex, the signed contract is attached. Delivery is confirmed for next Friday.");
    assert.equal(await page.getByTestId("demo-attachment").isVisible(), true);
    await screenshot(page, "main-onboarding-hold-result");
    // The cycle starts again 8,650 ms after it began.
    await at(5400);
    assert.deepEqual(await state(hold), ["recording", "true"]);

    // Tap: two short presses, processing from 2,620 ms, the reply at 3,450 ms.
    await page.getByTestId("onboarding-continue").click();
    const tap = page.getByTestId("tap-demo");
    await tap.waitFor();
    await at(800);
    assert.deepEqual(await state(tap), ["recording", "true"]);
    await at(300);
    assert.deepEqual(await state(tap), ["recording", "false"]);
    await at(1400);
    assert.deepEqual(await state(tap), ["recording", "true"]);
    await at(200);
    assert.deepEqual(await state(tap), ["processing", "false"]);
    await at(850);
    assert.deepEqual(await state(tap), ["result", "false"]);
    assert.equal(await page.getByTestId("demo-reply").textContent(), "Yes, tomorrow at 10 works. See you then!");
    assert.equal(await page.getByTestId("demo-attachment").count(), 0);
    await screenshot(page, "main-onboarding-tap-result");
    assert.deepEqual(problems, []);
  }

  it("leaves the title bar out of the first run, which draws its own window buttons", async () => {
    const { page } = await openFirstRun({ "plugin:window|is_maximized": { ok: true, value: false }, "plugin:window|hide": { ok: true, value: null } });
    assert.equal(await page.getByTestId("titlebar").count(), 0);
    await page.getByTestId("onboarding").getByTestId("window-close").click();
    await settle(page);
    assert.equal((await calls(page, "plugin:window|hide")).length, 1);
    assert.equal(await page.getByTestId("onboarding").isVisible(), true);
    await screenshot(page, "main-onboarding-window-buttons");
    await page.close();
  });

  const privacyLayout = (page) => page.getByTestId("privacy-items").evaluate((ul) => {
    const step = ul.closest(".onboarding-step").getBoundingClientRect();
    const list = ul.getBoundingClientRect();
    const rows = [...ul.querySelectorAll("li")].map((li) => ({ style: getComputedStyle(li).listStyleType, mark: getComputedStyle(li, "::before").content, left: li.querySelector("strong").getBoundingClientRect().left }));
    return { rows, offCentre: Math.abs(list.left + list.width / 2 - (step.left + step.width / 2)) };
  });

  // The flow fades in over 0.3 s of real time.
  const faded = (page) => page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid="onboarding"]')).opacity === "1");

  it("draws the demo's keys as full key caps and lines the privacy items up, in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      const config = { get_config: { ok: true, value: { theme, language: "en", unified_hotkey: { keys: ["RAlt"], block_keys: true } } } };
      {
        const { page, problems } = await openFirstRun(config, 1);
        const keys = await page.getByTestId("keyboard-demo").locator("kbd").evaluateAll((all) => all.map((k) => ({ text: k.textContent, height: k.getBoundingClientRect().height, width: k.getBoundingClientRect().width })));
        assert.deepEqual(keys.map((k) => [k.text, k.height]), [["Right Alt", 40], ["Super", 40]]);
        assert.ok(keys[1].width >= 72, `the Super key is ${keys[1].width}px wide`);
        await faded(page);
        await screenshot(page, `main-onboarding-shortcut-${theme}`);
        assert.deepEqual(problems, []);
        await page.close();
      }
      {
        const { page } = await openFirstRun(config, 5);
        const items = await privacyLayout(page);
        assert.deepEqual(items.rows.map((r) => r.left), Array(3).fill(items.rows[0].left));
        await faded(page);
        await screenshot(page, `main-onboarding-privacy-${theme}`);
        await page.close();
      }
    }
  });

  it("keeps Continue off for a blank Other and rewrites the note's Role line", async () => {
    const { page, problems } = await openFirstRun({}, 4);
    assert.equal((await calls(page, "pause_global_hotkeys")).length, 1);
    const next = page.getByTestId("onboarding-continue");
    assert.equal(await next.isDisabled(), true);
    await page.getByTestId("role-other").click();
    await page.getByTestId("role-other-text").fill("   ");
    assert.equal(await next.isDisabled(), true);
    await page.getByTestId("role-other-text").fill("Pilot");
    await screenshot(page, "main-onboarding-role");
    await next.click();
    await page.locator('[data-testid="onboarding"][data-step="5"]').waitFor();
    // The privacy items share one left edge, their marks in a column of
    // their own, and the list sits in the middle of the step.
    const items = await privacyLayout(page);
    assert.equal(items.rows.length, 3);
    for (const row of items.rows) assert.deepEqual([row.style, row.mark, row.left], ["none", '"✓"', items.rows[0].left]);
    assert.ok(items.offCentre < 2, `list off centre by ${items.offCentre}px`);
    await screenshot(page, "main-onboarding-privacy");
    const saved = (await calls(page, "save_note_with_metadata")).map((c) => c.args);
    assert.deepEqual(saved, [{ id: "n1", content: "# About me\nRole: Pilot\nName: Ada", description: "About me", expectedRevision: 7 }]);
    assert.deepEqual((await calls(page, "submit_onboarding_role")).map((c) => c.args.roleKey), ["other"]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  // Takes the API-key path on the last step and finishes onto the Models page.
  async function finishOnApiKey(page) {
    await page.getByTestId("path-apikey").click();
    await page.getByTestId("onboarding-continue").click();
    for (let i = 0; i < 10; i += 1) {
      await page.clock.runFor(100);
      await settle(page);
    }
    await page.getByTestId("models-page").waitFor();
  }

  it("finishes without a shortcut with Right Alt, turns start at sign-in on and opens the Models page", async () => {
    const { page } = await openFirstRun({ get_config: { ok: true, value: { theme: "light", language: "en" } } }, 6);
    // The badge keeps to its text instead of stretching over the choice.
    const [badge, choice] = await Promise.all([page.getByTestId("path-member-badge").boundingBox(), page.getByTestId("path-member").boundingBox()]);
    assert.ok(badge.width < choice.width / 2, `badge ${badge.width}px of ${choice.width}px`);
    await screenshot(page, "main-onboarding-model");
    await finishOnApiKey(page);
    const fallback = (await calls(page, "save_config")).find((c) => c.args.source === "onboarding.hotkey_fallback");
    assert.deepEqual(fallback.args.config.unified_hotkey, { keys: ["RAlt"], block_keys: true });
    assert.equal(fallback.args.config.short_press_action, "VoiceInput");
    assert.equal((await calls(page, "plugin:autostart|enable")).length, 1);
    assert.equal((await calls(page, "resume_global_hotkeys")).length, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("hasCompletedOnboarding")), "true");
    assert.equal(await page.getByTestId("page-model").isVisible(), true);
    await page.close();
  });

  it("opens the sign-in dialog in its first-run look for the member path", async () => {
    const { page } = await openFirstRun({ get_current_deep_link_urls: { ok: true, value: [] } }, 6);
    await page.getByTestId("onboarding-continue").click();
    const dialog = page.getByTestId("sign-in-dialog");
    await dialog.waitFor();
    assert.match(await dialog.getAttribute("class"), /onboarding-look/);
    assert.equal(await dialog.locator("h2").textContent(), "Sign in to Dovize");
    await screenshot(page, "main-onboarding-sign-in");
    await page.getByTestId("sign-in-close").click();
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("onboarding").isVisible(), true);
    await page.close();
  });

  it("keeps an existing shortcut when the first run finishes", async () => {
    const { page } = await openFirstRun({}, 6);
    await finishOnApiKey(page);
    assert.equal((await calls(page, "save_config")).filter((c) => c.args.source === "onboarding.hotkey_fallback").length, 0);
    await page.close();
  });

  const UPDATE = { version: "0.8.0", date: "2026-05-12T00:00:00Z", body: "First\n\nSecond" };
  const KEPT = { folder: "/home/u/.config/Dovize/updates", opened: true, reason: null };
  async function openUpdate(platform, downloaded = null) {
    const opened = await openMain(browser.context, { check_for_update: { ok: true, value: UPDATE }, download_and_install_update: { ok: true, value: downloaded }, "plugin:process|restart": { ok: true, value: null } }, { platform });
    const { page } = opened;
    await dispatch(page, "navigate-to-page", { page: "settings", section: "about" });
    await page.getByTestId("check-update").click();
    await page.getByTestId("update-dialog").waitFor();
    assert.match(await page.getByTestId("update-dialog").textContent(), /v0\.8\.0 2026\/5\/12/);
    return opened;
  }

  it("restarts one second after the update installed on Windows", async () => {
    const { page } = await openUpdate("windows");
    assert.equal(await page.getByTestId("update-now").textContent(), "Update Now");
    await screenshot(page, "main-update-dialog");
    // Paused, so that a slow machine does not run the second by itself; the
    // clock belongs to the whole browser context and is resumed at the end.
    await page.clock.pauseAt(NOW + 60_000);
    try {
      await page.getByTestId("update-now").click();
      await page.getByTestId("update-installing").waitFor();
      assert.equal(await page.getByTestId("update-installing").textContent(), "Installing update, restarting soon...");
      await page.clock.runFor(900);
      await settle(page);
      assert.equal((await calls(page, "plugin:process|restart")).length, 0);
      await page.clock.runFor(200);
      await settle(page);
      assert.equal((await calls(page, "plugin:process|restart")).length, 1);
    } finally {
      await page.clock.resume();
      await page.close();
    }
  });

  it("says on Linux that the release was downloaded, verified and its folder opened, and never restarts", async () => {
    const { page, problems } = await openUpdate("linux", KEPT);
    assert.equal(await page.getByTestId("update-now").textContent(), "Download");
    await page.getByTestId("update-now").click();
    const kept = page.getByTestId("update-kept");
    await kept.waitFor();
    assert.equal(await kept.textContent(), "v0.8.0 was downloaded and verified, and its folder is now open: install it from there.");
    assert.equal(await page.getByTestId("update-folder").textContent(), "/home/u/.config/Dovize/updates");
    assert.equal(await page.getByTestId("update-folder-reason").count(), 0);
    await page.getByTestId("update-copy-folder").click();
    await page.getByText("Copied").waitFor();
    assert.equal(await page.getByTestId("update-installing").count(), 0);
    assert.equal(await page.getByTestId("update-now").count(), 0);
    await screenshot(page, "main-update-kept");
    await page.clock.runFor(5000);
    await settle(page);
    assert.equal((await calls(page, "plugin:process|restart")).length, 0);
    await page.getByTestId("update-close").click();
    await page.getByTestId("update-dialog").waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("says on Linux that the folder did not open, why, and where it is", async () => {
    const reason = "/home/u/.config/Dovize/updates could not be opened: No application is registered as handling this file";
    const { page, problems } = await openUpdate("linux", { ...KEPT, opened: false, reason });
    await page.getByTestId("update-now").click();
    const kept = page.getByTestId("update-kept");
    await kept.waitFor();
    assert.equal(await kept.textContent(), "v0.8.0 was downloaded and verified, but its folder could not be opened: open it by hand and install it from there.");
    assert.equal(await page.getByTestId("update-folder-reason").textContent(), reason);
    assert.equal(await page.getByTestId("update-folder").textContent(), "/home/u/.config/Dovize/updates");
    await screenshot(page, "main-update-kept-not-opened");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("says why an update check failed", async () => {
    const { page, problems } = await openMain(browser.context, { check_for_update: { ok: false, error: "Failed to check for updates. Check your network and try again" } }, { platform: "linux" });
    await dispatch(page, "navigate-to-page", { page: "settings", section: "about" });
    await page.getByTestId("check-update").click();
    const reason = page.getByTestId("update-check-reason");
    await reason.waitFor();
    assert.equal(await reason.textContent(), "Update check failed: Failed to check for updates. Check your network and try again");
    assert.equal(await page.getByTestId("check-update").textContent(), "Update check failed");
    await page.clock.runFor(3500);
    await settle(page);
    assert.equal(await page.getByTestId("check-update").textContent(), "Check for updates");
    assert.equal(await reason.textContent(), "Update check failed: Failed to check for updates. Check your network and try again");
    assert.deepEqual(problems, []);
    await page.close();
  });
});
