// The main window's home page against the stub: the record list, its
// screenshots and attachments, and the activity episodes.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { BASE_CONFIG, NOW, openMain, record, sec } from "./main-window.mjs";
import { calls, dispatch, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });

describe("home page", () => {
  it("hides a processing dictation until it succeeds and keeps one card per id", async () => {
    const { page, problems } = await openMain(browser.context, { get_transcriptions: { ok: true, value: { records: [record("old")] } } });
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

  // Buttons that still wear the browser's own grey face, on the page as it stands.
  const greyButtons = (page) => page.evaluate(() => [...document.querySelectorAll("button")]
    .filter((b) => b.offsetParent && getComputedStyle(b).borderTopStyle === "outset")
    .map((b) => b.textContent.trim()));

  it("shows No data with the compact shortcut hint on an empty list, in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      const { page, problems } = await openMain(browser.context, { get_config: { ok: true, value: { ...BASE_CONFIG, theme } } });
      const empty = page.getByTestId("home-empty");
      await empty.waitFor();
      assert.equal(await empty.locator("p").textContent(), "No data");
      const hint = empty.getByTestId("empty-shortcut-hint");
      assert.equal((await hint.textContent()).replace(/\s+/g, " ").trim(), "Press Right Alt in any app: hold for ZI Vavev, tap for AI Dictation");
      assert.equal(await hint.getByTestId("demo-link").count(), 0, "the compact hint offers no demo");
      assert.deepEqual(await greyButtons(page), []);
      await screenshot(page, `main-home-empty-${theme}`);
      // The logo keeps its round edge on the dark sidebar.
      const ring = await page.locator(".sidebar-brand img").evaluate((img) => getComputedStyle(img).boxShadow);
      assert.equal(ring === "none", theme === "light", ring);
      await hint.locator(".keycaps").click();
      await page.locator('[data-testid="settings-page"][data-tab="hotkey"]').waitFor();
      assert.deepEqual(problems, []);
      await page.close();
    }
  });

  it("pages 50, 100, 120 with day headers and counts dictation time", async () => {
    const many = Array.from({ length: 120 }, (_, i) => record(`r${String(i).padStart(3, "0")}`, { timestamp: sec(new Date(NOW - i * 3600_000)), duration_ms: i === 0 ? 61 * 60_000 : 0 }));
    const { page } = await openMain(browser.context, { get_transcriptions: { ok: true, value: { records: many } } });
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
    const { page } = await openMain(browser.context, { get_transcriptions: { ok: true, value: { records: [record("a", { text: long })] } } });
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
    const { page } = await openMain(browser.context, { get_transcriptions: { ok: true, value: { records: [record("a")] } }, get_recording_audio: { ok: true, value: wav } });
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
    const { page } = await openMain(browser.context, { get_transcriptions: { ok: true, value: { records } } });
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
    const { page } = await openMain(browser.context);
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
    const { page, problems } = await openMain(browser.context, { get_transcriptions: { ok: true, value: { records: [shotRecord()] } }, get_screenshot_image: { ok: true, value: PNG } });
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
    const { page } = await openMain(browser.context, {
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
    const { page } = await openMain(browser.context, { get_transcriptions: { ok: true, value: { records: [shotRecord()] } }, get_screenshot_image: { ok: false, error: "gone" } });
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
    const { page } = await openMain(browser.context, {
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
