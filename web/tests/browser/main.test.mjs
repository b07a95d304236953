// The main window against the stub: start-up, navigation, home and settings.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { calls, DEFAULT_REPLIES, dispatch, launch, openPage, pagesDir, screenshot, setReply, settle } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch({ roots: [pagesDir()], viewport: { width: 1200, height: 800 } });
});
after(async () => {
  await browser?.close();
});

const NOW = new Date(2026, 2, 10, 15, 0).getTime();
const sec = (d) => Math.floor(d.getTime() / 1000);

function record(id, extra = {}) {
  return { id, text: `Text of ${id}`, timestamp: sec(new Date(NOW - 60_000)), status: "success", record_type: "voice_input", duration_ms: 1000, audio_file: `${id}.wav`, ...extra };
}

const BASE_CONFIG = {
  theme: "light",
  language: "en",
  unified_hotkey: { keys: ["RAlt"], block_keys: true },
  unified_hotkey_mode: "ShortPressRecord",
  ai: { memory_learning: { recall_homepage_visible: true } },
};

function replies(extra = {}) {
  return {
    ...DEFAULT_REPLIES,
    get_config: { ok: true, value: BASE_CONFIG },
    check_model_status: { ok: true, value: { downloaded: false } },
    list_audio_devices: { ok: true, value: [{ id: "system", name: "Auto", resolved_device_name: "USB Mic" }, { id: "usb-1", name: "USB Mic", device_type: "usb" }] },
    get_transcriptions: { ok: true, value: { records: [] } },
    list_veziz_avovaz_episodes: { ok: true, value: [] },
    set_window_chrome_dim: { ok: true, value: null },
    start_hotkey_recording: { ok: true, value: null },
    stop_hotkey_recording: { ok: true, value: null },
    "plugin:autostart|is_enabled": { ok: true, value: false },
    "plugin:autostart|enable": { ok: false, error: "denied" },
    check_for_update: { ok: true, value: null },
    clear_transcriptions: { ok: true, value: null },
    clear_veziz_avovaz_events: { ok: true, value: null },
    delete_transcription: { ok: true, value: null },
    ...extra,
  };
}

// The main window with the first run done, its clock fixed at NOW.
async function openMain(extra = {}, { onboarded = true } = {}) {
  const opened = await openPage(browser.context, "/", {
    replies: replies(extra),
    beforeLoad: async (page) => {
      await page.clock.install({ time: NOW });
      if (onboarded) await page.addInitScript(() => {
        localStorage.setItem("hasCompletedOnboarding", "true");
        localStorage.setItem("hasSeenWhatsNew_v0.7.0", "true");
      });
    },
  });
  await opened.page.clock.runFor(200);
  await opened.page.locator('[data-testid="main-root"][data-state="ready"]').waitFor();
  return opened;
}

describe("main window shell", () => {
  it("starts after the probe, shows the sidebar and routes between kept pages", async () => {
    const { page, problems } = await openMain();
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
    const { page } = await openMain({ get_transcriptions: { ok: true, value: { records: [record("a")] } } });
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

describe("home page", () => {
  it("hides a processing dictation until it succeeds and keeps one card per id", async () => {
    const { page, problems } = await openMain({ get_transcriptions: { ok: true, value: { records: [record("old")] } } });
    await page.getByTestId("record-card").first().waitFor();
    await dispatch(page, "transcription-added", record("new", { status: "processing", timestamp: sec(new Date(NOW)) }));
    await settle(page);
    assert.equal(await page.getByTestId("record-card").count(), 1);
    await dispatch(page, "transcription-updated", record("new", { status: "success", text: "Now done", timestamp: sec(new Date(NOW)) }));
    await dispatch(page, "transcription-added", record("dup"));
    await dispatch(page, "transcription-added", record("dup"));
    await settle(page);
    const ids = await page.getByTestId("record-card").evaluateAll((cards) => cards.map((c) => c.dataset.id));
    assert.deepEqual(ids.slice(0, 1), ["new"]);
    assert.equal(ids.filter((id) => id === "dup").length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("pages 50, 100, 120 with day headers and counts dictation time", async () => {
    const many = Array.from({ length: 120 }, (_, i) => record(`r${String(i).padStart(3, "0")}`, { timestamp: sec(new Date(NOW - i * 3600_000)), duration_ms: i === 0 ? 61 * 60_000 : 0 }));
    const { page } = await openMain({ get_transcriptions: { ok: true, value: { records: many } } });
    await page.getByTestId("record-card").first().waitFor();
    assert.equal(await page.getByTestId("record-card").count(), 50);
    const headers = await page.getByTestId("date-header").evaluateAll((hs) => hs.map((h) => h.firstChild.textContent));
    assert.deepEqual(headers.slice(0, 3), ["Today", "Yesterday", "3/8"]);
    for (const expected of [100, 120]) {
      await page.getByTestId("home-page").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="record-card"]').length === n, expected);
    }
    assert.equal(await page.getByTestId("list-end").textContent(), "···");
    const stat = page.getByTestId("stat-dictation");
    assert.equal((await stat.textContent()).replace(/\s+/g, " ").trim(), "1 h Dictation");
    assert.equal(await stat.getAttribute("title"), "1h 1m AI Dictation · all time");
    await page.close();
  });

  it("copies, confirms deletes with 80 characters and clears everything", async () => {
    const long = "x".repeat(90);
    const { page } = await openMain({ get_transcriptions: { ok: true, value: { records: [record("a", { text: long })] } } });
    await page.getByTestId("record-card").waitFor();
    await page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (text) => { window.__copied = text; } } });
    });
    await page.getByTestId("card-copy").click();
    await page.getByTestId("card-copy").filter({ hasText: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => window.__copied), long);
    await page.clock.runFor(1600);
    await page.getByTestId("card-copy").filter({ hasText: "Copy Text" }).waitFor();
    await page.getByTestId("card-delete").click();
    const dialog = page.getByRole("dialog", { name: "Delete this item?" });
    assert.match(await dialog.textContent(), new RegExp(`${"x".repeat(80)}\\.\\.\\.\nThis action can't be undone\\.`));
    await screenshot(page, "main-home-delete");
    await dialog.getByRole("button", { name: "Delete" }).click();
    await settle(page);
    assert.deepEqual((await calls(page, "delete_transcription")).map((c) => c.args), [{ id: "a" }]);
    await page.evaluate(() => {
      window.__pageEvents = [];
      for (const name of ["transcriptions-cleared", "veziz-avovaz-cleared"]) window.addEventListener(name, () => window.__pageEvents.push(name));
    });
    await page.getByTestId("list-more").click();
    await page.getByTestId("clear-records").click();
    await page.getByTestId("clear-dialog").waitFor();
    await screenshot(page, "main-home-clear");
    await page.getByTestId("clear-confirm").click();
    await settle(page);
    assert.equal((await calls(page, "clear_transcriptions")).length, 1);
    assert.equal((await calls(page, "clear_veziz_avovaz_events")).length, 1);
    assert.deepEqual(await page.evaluate(() => window.__pageEvents), ["transcriptions-cleared", "veziz-avovaz-cleared"]);
    await page.close();
  });

  it("plays audio through a gain of 1.8 and stops on a second press", async () => {
    // One second of silence at 8 kHz, 16-bit mono.
    const data = 16000;
    const le = (n, bytes) => Array.from({ length: bytes }, (_, i) => (n >> (8 * i)) & 255);
    const wav = [82, 73, 70, 70, ...le(36 + data, 4), 87, 65, 86, 69, 102, 109, 116, 32, 16, 0, 0, 0, 1, 0, 1, 0, ...le(8000, 4), ...le(16000, 4), 2, 0, 16, 0, 100, 97, 116, 97, ...le(data, 4), ...new Array(data).fill(0)];
    const { page } = await openMain({ get_transcriptions: { ok: true, value: { records: [record("a")] } }, get_recording_audio: { ok: true, value: wav } });
    await page.evaluate(() => {
      window.__gains = [];
      const original = AudioContext.prototype.createGain;
      AudioContext.prototype.createGain = function () {
        const node = original.call(this);
        window.__gains.push(node);
        return node;
      };
      HTMLMediaElement.prototype.play = function () {
        return Promise.resolve();
      };
    });
    await page.getByTestId("card-more").click();
    await page.getByTestId("card-play").click();
    await page.waitForFunction(() => window.__gains.length === 1);
    assert.equal(Math.round((await page.evaluate(() => window.__gains[0].gain.value)) * 10) / 10, 1.8);
    assert.deepEqual((await calls(page, "get_recording_audio")).map((c) => c.args), [{ audioFile: "a.wav" }]);
    await settle(page);
    await page.getByTestId("card-more").click();
    await page.getByTestId("card-play").filter({ hasText: "Stop audio" }).click();
    await settle(page);
    assert.equal((await calls(page, "get_recording_audio")).length, 1);
    await page.close();
  });

  it("shows the detail line and the card variants", async () => {
    const records = [
      record("done", { asr_provider: "local", asr_model: "sensevoice", asr_duration_ms: 800, ai_model: "darovorurevu-member-input", ai_duration_ms: 300, ai_corrected_text: "Fixed", ai_token_usage: { prompt_tokens: 10, completion_tokens: 2 } }),
      record("cancel", { status: "cancelled", voice_instruction: "ZI Vavev", record_type: "voice_assistant" }),
      record("ok-assist", { voice_instruction: "ZI Vavev", record_type: "voice_assistant" }),
      record("empty", { status: "empty" }),
      record("err", { status: "error" }),
    ];
    const { page } = await openMain({ get_transcriptions: { ok: true, value: { records } } });
    await page.getByTestId("record-card").first().waitFor();
    assert.equal(await page.locator('[data-id="cancel"] [data-testid="voice-command"]').textContent(), "ZI Vavev");
    assert.equal(await page.locator('[data-id="ok-assist"] [data-testid="voice-command"]').count(), 0);
    await screenshot(page, "main-home-records");
    await page.locator('[data-id="done"]').click();
    const line = await page.getByTestId("timing-line").textContent();
    assert.match(line, /ASR SenseVoice Small 0\.8s/);
    assert.match(line, /LLM Fast Model 0\.3s/);
    assert.doesNotMatch(line, /tokens/);
    await screenshot(page, "main-home-detail");
    await page.close();
  });

  it("opens the enable dialog for an unconfirmed switch and saves both flags with the capture scope", async () => {
    const { page } = await openMain();
    await page.getByTestId("activity-switch").locator("input").click({ force: true });
    await page.getByTestId("activity-enable-dialog").waitFor();
    await screenshot(page, "main-home-activity-enable");
    await page.getByTestId("activity-confirm").click();
    await settle(page);
    const saved = (await calls(page, "save_config")).at(-1).args.config.ai.memory_learning;
    assert.deepEqual(saved, { recall_homepage_visible: true, veziz_avovaz_enabled: true, veziz_avovaz_confirmed: true, capture_scope: "wechat" });
    await page.close();
  });
});

describe("home screenshots", () => {
  const PNG = [...Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64")];
  const shotRecord = () => record("assist", { record_type: "voice_assistant", voice_instruction: "Reply to Ann", screenshot_path: "shots/a.jpg", screenshot_paths: ["shots/a.jpg", " ", "shots/b.jpg"] });

  it("shows a ZI Vavev record's screenshots, each once, and zooms one between 0.5x and 5x", async () => {
    const { page, problems } = await openMain({ get_transcriptions: { ok: true, value: { records: [shotRecord()] } }, get_screenshot_image: { ok: true, value: PNG } });
    const thumbs = page.locator('[data-testid="shot-thumb"][data-state="ready"]');
    await thumbs.nth(1).waitFor();
    assert.equal(await thumbs.count(), 2);
    assert.deepEqual((await calls(page, "get_screenshot_image")).map((c) => c.args.screenshotPath).sort(), ["shots/a.jpg", "shots/b.jpg"]);
    await screenshot(page, "main-home-screenshots");
    // Opening a thumbnail does not open the record's detail.
    await thumbs.first().click();
    const zoom = page.getByTestId("shot-zoom");
    await zoom.waitFor();
    assert.equal(await page.getByTestId("record-detail").count(), 0);
    assert.equal(await zoom.getAttribute("data-scale"), "1.0");
    await page.mouse.move(600, 400);
    for (let i = 0; i < 3; i += 1) await page.mouse.wheel(0, -100);
    await page.locator('[data-testid="shot-zoom"][data-scale="1.3"]').waitFor();
    for (let i = 0; i < 60; i += 1) await page.mouse.wheel(0, -100);
    await page.locator('[data-testid="shot-zoom"][data-scale="5.0"]').waitFor();
    for (let i = 0; i < 60; i += 1) await page.mouse.wheel(0, 100);
    await page.locator('[data-testid="shot-zoom"][data-scale="0.5"]').waitFor();
    await page.getByTestId("shot-zoom-image").dispatchEvent("dblclick");
    await page.locator('[data-testid="shot-zoom"][data-scale="2.0"]').waitFor();
    await screenshot(page, "main-home-screenshot-zoom");
    await page.getByTestId("shot-zoom-image").dispatchEvent("dblclick");
    await page.locator('[data-testid="shot-zoom"][data-scale="1.0"]').waitFor();
    await page.keyboard.press("Escape");
    await zoom.waitFor({ state: "detached" });
    // A click beside the image closes it too.
    await thumbs.nth(1).click();
    await zoom.waitFor();
    await page.mouse.click(10, 10);
    await zoom.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("draws previewable image attachments as thumbnails and says why others have none", async () => {
    const output = {
      generated_text: "Done",
      attachments: [
        { asset_id: "a1", display_name: "chart.png", media_type: "image/png", kind: "image", size_bytes: 2048, availability: "available", previewable: true },
        { asset_id: "a2", display_name: "scan.tif", media_type: "image/tiff", kind: "image", size_bytes: 10, availability: "available", previewable: false },
        { asset_id: "a3", display_name: "report.pdf", media_type: "application/pdf", kind: "file", size_bytes: 10, availability: "available", previewable: false },
      ],
    };
    const { page } = await openMain({
      get_transcriptions: { ok: true, value: { records: [{ ...shotRecord(), output_summary: { schema_version: 1, detail_state: "ready" } }] } },
      get_screenshot_image: { ok: true, value: PNG },
      get_transcription_output_detail: { ok: true, value: output },
      get_transcription_output_asset: { ok: true, value: { data_url: `data:image/png;base64,${Buffer.from(PNG).toString("base64")}` } },
    });
    const openDetail = async () => {
      await page.locator('[data-id="assist"] .record-main').click();
      await page.getByTestId("record-detail").waitFor();
    };
    await openDetail();
    const cards = page.getByTestId("attachment-card");
    await cards.first().locator('[data-testid="attachment-thumb"][data-state="ready"]').waitFor();
    assert.match(await cards.first().locator("img").getAttribute("src"), /^data:image\/png;base64,/);
    assert.deepEqual((await calls(page, "get_transcription_output_asset")).map((c) => c.args), [{ recordId: "assist", assetId: "a1", variant: "thumbnail" }]);
    assert.equal(await cards.nth(1).getByTestId("attachment-preview-unsupported").textContent(), "Preview is not supported");
    assert.equal(await cards.nth(2).locator('[data-testid^="attachment-preview"], [data-testid="attachment-thumb"]').count(), 0);
    await screenshot(page, "main-home-attachment-thumbnails");
    // Anything but an image data address is not drawn.
    await setReply(page, "get_transcription_output_asset", { ok: true, value: { data_url: "data:text/html;base64,PHNjcmlwdD4=" } });
    await page.keyboard.press("Escape");
    await page.getByTestId("record-detail").waitFor({ state: "detached" });
    await openDetail();
    assert.equal(await cards.first().getByTestId("attachment-preview-unavailable").textContent(), "Preview is temporarily unavailable");
    assert.equal(await page.locator('[data-testid="record-detail"] img[src^="data:text"]').count(), 0);
    await page.close();
  });

  it("leaves out screenshots that cannot be loaded", async () => {
    const { page } = await openMain({ get_transcriptions: { ok: true, value: { records: [shotRecord()] } }, get_screenshot_image: { ok: false, error: "gone" } });
    await page.getByTestId("voice-command").waitFor();
    await settle(page);
    assert.equal((await calls(page, "get_screenshot_image")).length, 2);
    assert.equal(await page.getByTestId("shot-thumb").count(), 0);
    await page.close();
  });
});

describe("home episodes", () => {
  it("shows the learning preview and retries learning with the summary flag", async () => {
    const end = NOW - 120_000;
    const episodes = [
      { id: "e1", start_ms: end - 60_000, end_ms: end, events: [{ id: "x" }] },
      { id: "e2", start_ms: end - 600_000, end_ms: end - 600_000, events: [{ id: "y" }] },
    ];
    const { page } = await openMain({
      list_veziz_avovaz_episodes: { ok: true, value: episodes },
      get_veziz_avovaz_episode_learning_detail: { ok: true, value: { status: "failed", failure_reason: "Quota exhausted" } },
      run_veziz_avovaz_episode_learning: { ok: true, value: { status: "completed", summary: "Planned the trip with Ada" } },
    });
    await page.getByTestId("episode-card").first().waitFor();
    await settle(page);
    const first = page.locator('[data-testid="episode-card"][data-id="e1"]');
    assert.match(await first.textContent(), /Learning failed Quota exhausted/);
    assert.match(await first.locator(".record-time").textContent(), /^\d\d:\d\d-\d\d:\d\d$/);
    assert.match(await page.locator('[data-testid="episode-card"][data-id="e2"] .record-time').textContent(), /^\d\d:\d\d$/);
    assert.equal((await calls(page, "get_veziz_avovaz_episode_learning_detail")).length, 2);
    await first.getByRole("button", { name: "More" }).click();
    await first.getByTestId("episode-retry").click();
    await first.getByText("Planned the trip with Ada").waitFor();
    assert.deepEqual((await calls(page, "run_veziz_avovaz_episode_learning")).map((c) => c.args), [{ episodeId: "e1", retry: false }]);
    await screenshot(page, "main-home-episodes");
    await page.close();
  });
});

describe("settings page", () => {
  async function openSettings(extra = {}, tab = "hotkey") {
    const opened = await openMain(extra);
    await dispatch(opened.page, "navigate-to-page", { page: "settings", section: tab });
    await opened.page.locator(`[data-testid="settings-page"][data-tab="${tab}"]`).waitFor();
    return opened;
  }

  it("captures Left Ctrl + Left Shift + A and refuses reserved and lone keys", async () => {
    const { page, problems } = await openSettings();
    const box = page.getByTestId("hotkey-box");
    const capture = async (codes) => {
      await box.click();
      await settle(page);
      for (const code of codes) await page.keyboard.down(code);
      await page.keyboard.up(codes[codes.length - 1]);
      for (const code of codes.slice(0, -1)) await page.keyboard.up(code);
      await settle(page);
    };
    await capture(["ControlLeft", "ShiftLeft", "KeyA"]);
    const saved = (await calls(page, "save_config")).at(-1).args;
    assert.deepEqual(saved.config.unified_hotkey, { keys: ["LCtrl", "LShift", "A"], block_keys: true });
    assert.equal(await box.textContent(), "Left Ctrl + Left Shift + A");
    const table = [
      [["KeyA"], "Shortcut must include a modifier key (Cmd, Option, Ctrl, or Shift)."],
      [["ControlLeft"], "Left Ctrl is a Windows system reserved hotkey and cannot be used"],
      [["AltLeft", "AltRight"], "Cannot use both left and right versions of the same modifier (e.g., Left Cmd + Right Cmd)"],
      [["ControlLeft", "KeyC"], "Ctrl+C is a Windows system reserved hotkey and cannot be used"],
    ];
    for (const [codes, text] of table) {
      await capture(codes);
      assert.equal(await page.getByTestId("hotkey-error").textContent(), text, codes.join("+"));
    }
    await capture(["ControlRight"]);
    assert.deepEqual((await calls(page, "save_config")).at(-1).args.config.unified_hotkey.keys, ["RCtrl"]);
    const starts = (await calls(page, "start_hotkey_recording")).length;
    assert.equal(starts, 6);
    assert.equal((await calls(page, "stop_hotkey_recording")).length, starts);
    // Escape and a click outside cancel, each stopping once.
    await box.click();
    await page.keyboard.press("Escape");
    await box.click();
    await settle(page);
    await page.getByTestId("tab-hotkey").click();
    await settle(page);
    assert.equal((await calls(page, "start_hotkey_recording")).length, 8);
    assert.equal((await calls(page, "stop_hotkey_recording")).length, 8);
    // So does the window losing the focus.
    await box.click();
    await settle(page);
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await settle(page);
    assert.equal((await calls(page, "start_hotkey_recording")).length, 9);
    assert.equal((await calls(page, "stop_hotkey_recording")).length, 9);
    await screenshot(page, "main-settings-hotkey");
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
    await screenshot(page, "main-settings-device-menu");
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
    await screenshot(page, "main-onboarding-privacy");
    const saved = (await calls(page, "save_note_with_metadata")).map((c) => c.args);
    assert.deepEqual(saved, [{ id: "n1", content: "# About me\nRole: Pilot\nName: Ada", description: "About me", expectedRevision: 7 }]);
    assert.deepEqual((await calls(page, "submit_onboarding_role")).map((c) => c.args.roleKey), ["other"]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("finishes without a shortcut with Right Alt, turns start at sign-in on and opens the Models page", async () => {
    const { page } = await openFirstRun({ get_config: { ok: true, value: { theme: "light", language: "en" } } }, 6);
    await screenshot(page, "main-onboarding-model");
    await page.getByTestId("path-apikey").click();
    await page.getByTestId("onboarding-continue").click();
    for (let i = 0; i < 10; i += 1) {
      await page.clock.runFor(100);
      await settle(page);
    }
    await page.getByTestId("models-page").waitFor();
    const fallback = (await calls(page, "save_config")).find((c) => c.args.source === "onboarding.hotkey_fallback");
    assert.deepEqual(fallback.args.config.unified_hotkey, { keys: ["RAlt"], block_keys: true });
    assert.equal(fallback.args.config.short_press_action, "VoiceInput");
    assert.equal((await calls(page, "plugin:autostart|enable")).length, 1);
    assert.equal((await calls(page, "resume_global_hotkeys")).length, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("hasCompletedOnboarding")), "true");
    assert.equal(await page.getByTestId("page-model").isVisible(), true);
    await page.close();
  });

  it("keeps an existing shortcut when the first run finishes", async () => {
    const { page } = await openFirstRun({}, 6);
    await page.getByTestId("path-apikey").click();
    await page.getByTestId("onboarding-continue").click();
    for (let i = 0; i < 10; i += 1) {
      await page.clock.runFor(100);
      await settle(page);
    }
    await page.getByTestId("models-page").waitFor();
    assert.equal((await calls(page, "save_config")).filter((c) => c.args.source === "onboarding.hotkey_fallback").length, 0);
    await page.close();
  });

  it("restarts one second after the update installed", async () => {
    const update = { version: "0.8.0", date: "2026-05-12T00:00:00Z", body: "First\n\nSecond" };
    const { page } = await openMain({ check_for_update: { ok: true, value: update }, download_and_install_update: { ok: true, value: null }, "plugin:process|restart": { ok: true, value: null } });
    await dispatch(page, "navigate-to-page", { page: "settings", section: "about" });
    await page.getByTestId("check-update").click();
    await page.getByTestId("update-dialog").waitFor();
    assert.match(await page.getByTestId("update-dialog").textContent(), /v0\.8\.0 2026\/5\/12/);
    await screenshot(page, "main-update-dialog");
    await page.getByTestId("update-now").click();
    await page.getByTestId("update-installing").waitFor();
    await page.clock.runFor(900);
    await settle(page);
    assert.equal((await calls(page, "plugin:process|restart")).length, 0);
    await page.clock.runFor(200);
    await settle(page);
    assert.equal((await calls(page, "plugin:process|restart")).length, 1);
    await page.close();
  });
});

describe("hotkey upgrade wizard", () => {
  it("is offered without a unified mode and reports a read-back mismatch", async () => {
    const old = { theme: "light", language: "en", recording_hotkey: { keys: ["RCtrl"] }, freemode_hotkey: { keys: ["F8"] } };
    const { page } = await openMain({ get_config: { ok: true, value: old } });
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
    const { page, problems } = await openMain({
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
    const { page } = await openMain();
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
