// The main window's settings page against the stub: the hotkey, the proxy,
// the language and start at sign-in.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { BASE_CONFIG, openMain } from "./main-window.mjs";
import { calls, dispatch, screenshot, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });

describe("settings page", () => {
  async function openSettings(extra = {}, tab = "hotkey") {
    const opened = await openMain(browser.context, extra);
    await dispatch(opened.page, "navigate-to-page", { page: "settings", section: tab });
    await opened.page.locator(`[data-testid="settings-page"][data-tab="${tab}"]`).waitFor();
    return opened;
  }

  // Presses the keys in the capture box and releases them, last first.
  const captureIn = (page) => async (codes) => {
    await page.getByTestId("hotkey-box").click();
    await settle(page);
    for (const code of codes) await page.keyboard.down(code);
    await page.keyboard.up(codes[codes.length - 1]);
    for (const code of codes.slice(0, -1)) await page.keyboard.up(code);
    await settle(page);
  };
  // Refused combinations, with their texts on Linux and on Windows.
  const REFUSED = [
    [["KeyA"], "Shortcut must include a modifier key (Ctrl, Alt, Shift, or Super).", "Shortcut must include a modifier key (Cmd, Option, Ctrl, or Shift)."],
    [["ControlLeft"], "Left Ctrl is a system reserved hotkey and cannot be used", "Left Ctrl is a Windows system reserved hotkey and cannot be used"],
    [["AltLeft", "AltRight"], "Cannot use both left and right versions of the same modifier (e.g., Left Alt + Right Alt)", "Cannot use both left and right versions of the same modifier (e.g., Left Cmd + Right Cmd)"],
    [["ControlLeft", "KeyC"], "Ctrl+C is a system reserved hotkey and cannot be used", "Ctrl+C is a Windows system reserved hotkey and cannot be used"],
  ];

  it("captures Left Ctrl + Left Shift + A and refuses reserved and lone keys", async () => {
    const { page, problems } = await openSettings();
    const box = page.getByTestId("hotkey-box");
    const capture = captureIn(page);
    await capture(["ControlLeft", "ShiftLeft", "KeyA"]);
    const saved = (await calls(page, "save_config")).at(-1).args;
    assert.deepEqual(saved.config.unified_hotkey, { keys: ["LCtrl", "LShift", "A"], block_keys: true });
    assert.equal(await box.textContent(), "Left Ctrl + Left Shift + A");
    for (const [codes, text] of REFUSED) {
      await capture(codes);
      assert.equal(await page.getByTestId("hotkey-error").textContent(), text, codes.join("+"));
    }
    // The Windows key is stored as ever and shown under its Linux name.
    await capture(["MetaLeft", "KeyJ"]);
    assert.deepEqual((await calls(page, "save_config")).at(-1).args.config.unified_hotkey.keys, ["LWin", "J"]);
    assert.equal(await box.textContent(), "Left Super + J");
    await capture(["ControlRight"]);
    assert.deepEqual((await calls(page, "save_config")).at(-1).args.config.unified_hotkey.keys, ["RCtrl"]);
    const starts = (await calls(page, "start_hotkey_recording")).length;
    assert.equal(starts, 7);
    assert.equal((await calls(page, "stop_hotkey_recording")).length, starts);
    // Escape and a click outside cancel, each stopping once.
    await box.click();
    await page.keyboard.press("Escape");
    await box.click();
    await settle(page);
    await page.getByTestId("tab-hotkey").click();
    await settle(page);
    assert.equal((await calls(page, "start_hotkey_recording")).length, 9);
    assert.equal((await calls(page, "stop_hotkey_recording")).length, 9);
    // So does the window losing the focus.
    await box.click();
    await settle(page);
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await settle(page);
    assert.equal((await calls(page, "start_hotkey_recording")).length, 10);
    assert.equal((await calls(page, "stop_hotkey_recording")).length, 10);
    await screenshot(page, "main-settings-hotkey");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("words the refusals and the autostart note for Windows when the shell says it runs there", async () => {
    const texts = async (platform) => {
      const opened = await openMain(browser.context, {}, { platform });
      const { page } = opened;
      await dispatch(page, "navigate-to-page", { page: "settings", section: "hotkey" });
      await page.locator('[data-testid="settings-page"][data-tab="hotkey"]').waitFor();
      const capture = captureIn(page);
      const refused = [];
      for (const [codes] of REFUSED) {
        await capture(codes);
        refused.push(await page.getByTestId("hotkey-error").textContent());
      }
      await page.getByTestId("tab-system").click();
      const autostart = await page.getByTestId("autostart-row").textContent();
      assert.deepEqual(opened.problems, []);
      await page.close();
      return { refused, autostart };
    };
    const windows = await texts("windows");
    assert.deepEqual(windows.refused, REFUSED.map((row) => row[2]));
    assert.match(windows.autostart, /Automatically start Dovize on system startup\. Manage in Task Manager's Startup tab\./);
    const linux = await texts("linux");
    assert.deepEqual(linux.refused, REFUSED.map((row) => row[1]));
    assert.match(linux.autostart, /Automatically start Dovize when you sign in\. Manage in your desktop's autostart settings\./);
  });

  it("says with the folder's path when a folder cannot be opened, and nothing when it opens", async () => {
    const failed = (what, path) => ({ ok: false, error: `Failed to open ${what} directory: ${path} could not be opened: No application is registered as handling this file` });
    const { page, problems } = await openSettings({ open_recordings_dir: failed("recordings", "/home/u/.config/Dovize/recordings"), open_log_dir: { ok: true, value: null } }, "recording");
    await page.getByRole("button", { name: "Open recordings folder" }).click();
    const toast = page.getByTestId("toast");
    await toast.waitFor();
    assert.equal(await toast.textContent(), "Failed to open recordings directory: /home/u/.config/Dovize/recordings could not be opened: No application is registered as handling this file");
    await screenshot(page, "main-settings-folder-not-opened");
    await dispatch(page, "navigate-to-page", { page: "settings", section: "system" });
    await page.locator('[data-testid="settings-page"][data-tab="system"]').waitFor();
    await page.clock.runFor(3500);
    await toast.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Open log folder" }).click();
    await settle(page);
    assert.equal((await calls(page, "open_log_dir")).length, 1);
    assert.equal(await page.getByTestId("toast").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("names the settings file when a save is refused because it does not read", async () => {
    const refused = { ok: false, error: "Configuration file is invalid, blocked overwrite of existing settings: invalid_json" };
    const { page, problems } = await openSettings({ save_config: refused }, "recording");
    await page.getByTestId("mute-while-recording").locator("input").click({ force: true });
    await page.clock.runFor(600);
    const toast = page.getByTestId("toast");
    await toast.waitFor();
    assert.equal(await toast.textContent(), "Not saved: Dovize cannot read its settings file, config.json in its data folder. Mend that file or move it away, then restart Dovize.");
    assert.equal((await calls(page, "save_config")).length, 1);
    await screenshot(page, "main-settings-file-unreadable");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows the stored value and says why when a save is refused because another program holds the data folder", async () => {
    const refused = { ok: false, error: "Another program is using the Dovize data folder, so this change was not saved. Try again once that program lets go of the folder." };
    const { page, problems } = await openSettings({ save_config: refused }, "recording");
    const toggle = page.getByTestId("mute-while-recording").locator("input");
    const before = await toggle.isChecked();
    const reads = (await calls(page, "get_config")).length;
    await toggle.click({ force: true });
    await page.clock.runFor(600);
    const toast = page.getByTestId("toast");
    await toast.waitFor();
    assert.equal(await toast.textContent(), "Not saved: another program is using the Dovize data folder. The setting shows what is saved; change it again once that program lets go of the folder.");
    await settle(page);
    assert.equal((await calls(page, "save_config")).length, 1);
    assert.equal((await calls(page, "get_config")).length, reads + 1, "the stored settings are read again");
    assert.equal(await toggle.isChecked(), before, "the toggle shows the stored value");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("validates the manual proxy and saves typed rules once", async () => {
    const { page } = await openSettings({}, "system");
    await page.getByTestId("proxy-mode").selectOption("manual");
    await settle(page);
    const before = (await calls(page, "save_config")).length;
    const url = page.getByTestId("proxy-url");
    await url.fill("socks5://127.0.0.1");
    await page.clock.runFor(600);
    assert.equal((await calls(page, "save_config")).length, before);
    assert.equal(await page.getByTestId("proxy-hint").textContent(), "Invalid proxy address format, please check and retry");
    await page.getByTestId("save-status").filter({ hasText: "Save failed" }).waitFor();
    await url.fill("socks5://127.0.0.1:1080");
    await page.clock.runFor(600);
    await settle(page);
    assert.equal((await calls(page, "save_config")).at(-1).args.config.network.proxy_url, "socks5://127.0.0.1:1080");
    await screenshot(page, "main-settings-system");
    await page.getByTestId("tab-lab").click();
    await page.getByTestId("normalization").locator("input").click({ force: true });
    await page.clock.runFor(600);
    await settle(page);
    const count = (await calls(page, "save_config")).length;
    const rules = page.getByTestId("rules");
    for (const text of ["a => b", "a => bc", "a => bcd"]) {
      await rules.fill(text);
      await page.clock.runFor(100);
    }
    await page.clock.runFor(600);
    await settle(page);
    const saves = (await calls(page, "save_config")).slice(count);
    assert.equal(saves.length, 1);
    assert.equal(saves[0].args.config.text_normalization_rules, "a => bcd");
    await page.getByTestId("direct-input").locator("input").click({ force: true });
    await page.getByTestId("tab-system").click();
    assert.equal(await page.getByTestId("clipboard-section").count(), 0);
    await screenshot(page, "main-settings-lab");
    await page.close();
  });

  it("asks to switch for a language the on-device model refuses and shows a failed autostart as off", async () => {
    const { page } = await openSettings({ get_config: { ok: true, value: { ...BASE_CONFIG, asr: { provider: "local_parakeet" } } } }, "system");
    await page.getByTestId("language-trigger").click();
    await page.getByTestId("language-search").fill("korean");
    await page.getByTestId("lang-ko").click();
    await page.getByTestId("language-switch").waitFor();
    await screenshot(page, "main-settings-language-switch");
    await page.getByTestId("language-switch-confirm").click();
    await page.clock.runFor(600);
    await settle(page);
    const config = (await calls(page, "save_config")).at(-1).args.config;
    assert.equal(config.language, "ko");
    assert.equal(config.asr.provider, "dovize_member");
    await page.getByTestId("autostart").locator("input").click({ force: true });
    await settle(page);
    assert.equal(await page.getByTestId("autostart").locator("input").isChecked(), false);
    await page.getByTestId("tab-recording").click();
    await page.getByTestId("microphone-select").click();
    await page.getByTestId("device-menu").waitFor();
    // Its close button is a drawn cross on the title's line, at the right.
    const [head, close] = await Promise.all([page.locator(".settings-dialog-head h3").boundingBox(), page.getByTestId("device-menu-close").boundingBox()]);
    assert.ok(Math.abs(head.y + head.height / 2 - (close.y + close.height / 2)) < 3, "on the title's line");
    assert.ok(close.x > head.x + head.width, "right of the title");
    assert.equal(await page.getByTestId("device-menu-close").locator("svg").count(), 1);
    await screenshot(page, "main-settings-device-menu");
    await page.keyboard.press("Escape");
    await page.getByTestId("device-menu").waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("settings-page").isVisible(), true);
    await page.close();
  });

  it("accepts Korean with SenseVoice", async () => {
    const { page } = await openSettings({ get_config: { ok: true, value: { ...BASE_CONFIG, asr: { provider: "local" } } } }, "system");
    await page.getByTestId("language-trigger").click();
    await page.getByTestId("language-search").fill("korean");
    await page.getByTestId("lang-ko").click();
    await page.clock.runFor(600);
    await settle(page);
    const config = (await calls(page, "save_config")).at(-1).args.config;
    assert.equal(config.language, "ko");
    assert.equal(config.asr.provider, "local");
    await page.close();
  });
});
