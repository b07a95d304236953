// The home page against the stub, beyond the main window's suite: a ZI Vavev
// record's reference screens in the detail, the card variants' retry, an
// undelivered dictation's card and details, and the activity card's app
// picker.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, openMainAt, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser();

const NOW = new Date(2026, 2, 10, 15, 0);
const PNG = [...Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64")];
const assistant = (extra = {}) => ({
  id: "assist", text: "Sent the reply", timestamp: Math.floor(NOW.getTime() / 1000) - 60, status: "success", record_type: "voice_assistant",
  duration_ms: 1000, voice_instruction: "Reply to Ann", ...extra,
});

async function openDetail(record, replies) {
  const opened = await openMainAt(browser.context, null, { time: NOW, replies: { get_transcriptions: { ok: true, value: { records: [record] } }, ...replies } });
  await opened.page.locator('[data-id="assist"] .record-main').click();
  await opened.page.getByTestId("record-detail").waitFor();
  return opened;
}

describe("record detail reference screens", () => {
  it("draws each reference screen once through the image command and zooms it above the detail", async () => {
    const { page, problems } = await openDetail(assistant({ screenshot_path: "shots/a.jpg", screenshot_paths: ["shots/a.jpg", "", "shots/b.jpg", "shots/c.jpg"] }), {
      get_screenshot_image: { ok: true, value: PNG },
    });
    const screens = page.getByTestId("detail-reference-screens");
    const thumbs = screens.locator('[data-testid="shot-thumb"][data-state="ready"]');
    await thumbs.nth(2).waitFor();
    assert.equal(await thumbs.count(), 3);
    assert.match(await screens.textContent(), /^Reference screens/);
    // Drawn from the bytes the command answered, never from the stored path.
    for (const src of await thumbs.locator("img").evaluateAll((els) => els.map((e) => e.getAttribute("src")))) assert.match(src, /^blob:/);
    assert.ok((await calls(page, "get_screenshot_image")).some((c) => c.args.screenshotPath === "shots/c.jpg"));
    await screenshot(page, "main-home-detail-reference-screens");
    // The preview opens over the detail; Escape closes the preview only.
    await thumbs.nth(1).click();
    await page.getByTestId("shot-zoom").waitFor();
    await page.keyboard.press("Escape");
    await page.getByTestId("shot-zoom").waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("record-detail").count(), 1);
    await page.keyboard.press("Escape");
    await page.getByTestId("record-detail").waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("leaves out screens that cannot be loaded and says when no input context was saved", async () => {
    const { page } = await openDetail(assistant({ screenshot_paths: ["shots/gone.jpg"] }), { get_screenshot_image: { ok: false, error: "not found" } });
    await settle(page);
    assert.ok((await calls(page, "get_screenshot_image")).length >= 1);
    assert.equal(await page.getByTestId("detail-reference-screens").getByTestId("shot-thumb").count(), 0);
    assert.equal(await page.locator('[data-testid="record-detail"] img[src*="shots/"]').count(), 0);
    await page.close();

    const none = await openDetail(assistant({ voice_instruction: "ZI Vavev" }), {});
    assert.equal(await none.page.getByTestId("detail-reference-screens").count(), 0);
    assert.match(await none.page.getByTestId("record-detail").textContent(), /No displayable input context was saved for this record\./);
    await none.page.close();
  });
});

describe("record cards", () => {
  const rec = (id, extra) => ({ id, text: `Text of ${id}`, timestamp: Math.floor(NOW.getTime() / 1000) - 60, record_type: "voice_input", duration_ms: 1000, ...extra });

  it("retries a cancelled record until its update arrives and shows the empty and error variants", async () => {
    const { page } = await openMainAt(browser.context, null, {
      time: NOW,
      replies: {
        get_transcriptions: { ok: true, value: { records: [rec("cancel", { status: "cancelled" }), rec("empty", { status: "empty", text: "" }), rec("err", { status: "error", text: "" })] } },
        retry_transcription: { ok: false, error: "busy" },
      },
    });
    const retry = page.locator('[data-id="cancel"] [data-testid="card-retry"]');
    await retry.waitFor();
    assert.match(await page.locator('[data-id="empty"]').textContent(), /No recognizable speech detected/);
    // A failure whose record keeps no reason says the general one.
    assert.match(await page.locator('[data-id="err"]').textContent(), /Speech recognition failed The network or recognition service may be temporarily unavailable/);
    // A refused retry gives the button back.
    await retry.click();
    await settle(page);
    assert.equal(await retry.textContent(), "Retry");
    assert.equal(await retry.isEnabled(), true);
    // An accepted one shows "Retrying..." until the record's update.
    await setReply(page, "retry_transcription", { ok: true, value: null });
    await retry.click();
    await settle(page);
    assert.equal(await retry.textContent(), "Retrying...");
    assert.equal(await retry.isDisabled(), true);
    assert.deepEqual((await calls(page, "retry_transcription")).map((c) => c.args), [{ recordId: "cancel" }, { recordId: "cancel" }]);
    await screenshot(page, "main-home-card-variants");
    await dispatch(page, "transcription-updated", rec("cancel", { status: "success", text: "Recognised again" }));
    await settle(page);
    assert.equal(await page.locator('[data-id="cancel"]').textContent().then((text) => text.includes("Recognised again")), true);
    assert.equal(await page.locator('[data-id="cancel"] [data-testid="card-retry"]').count(), 0);
    await page.close();
  });
});

describe("undelivered dictation", () => {
  const base = { timestamp: Math.floor(NOW.getTime() / 1000) - 60, record_type: "voice_input", duration_ms: 1000, status: "error" };
  const reason = "The focused window did not read the pasted text from the clipboard, and typing it failed: SendInput failed";
  const refused = "The service refused the API key (Incorrect API key provided). Check the API key";
  const refusal = `Cloud transcription failed: ${refused}`;

  it("shows its text with Copy and the reason, opens its details, and leaves a recognition failure as it was", async () => {
    const { page } = await openMainAt(browser.context, null, {
      time: NOW,
      replies: {
        get_transcriptions: {
          ok: true,
          value: {
            records: [
              { ...base, id: "undelivered", text: "hello world", original_text: "Hello world", error_message: `Not delivered to the focused window: ${reason}` },
              { ...base, id: "failed", text: `Transcription failed: ${refusal}`, error_message: refusal },
            ],
          },
        },
      },
    });
    const card = page.locator('[data-id="undelivered"]');
    await card.waitFor();
    assert.equal(await card.locator(".record-text").textContent(), "hello world");
    assert.equal(await card.getByTestId("card-reason").textContent(), `Not delivered to the window: ${reason}`);
    assert.doesNotMatch(await card.textContent(), /Speech recognition failed|temporarily unavailable/);
    await screenshot(page, "main-home-undelivered-card");
    await page.evaluate(() => {
      Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (text) => { window.__copied = text; } } });
    });
    await card.getByTestId("card-copy").click();
    await card.getByTestId("card-copy").filter({ hasText: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => window.__copied), "hello world");
    // A click on the card opens its details: the transcript and the reason.
    await card.locator(".record-main").click();
    const detail = page.getByTestId("record-detail");
    await detail.waitFor();
    assert.equal(await detail.getByTestId("detail-original").textContent(), "Hello world");
    assert.equal(await detail.getByTestId("detail-not-delivered").textContent(), `Not delivered to the window${reason}`);
    assert.doesNotMatch(await detail.textContent(), /Speech recognition failed/);
    await screenshot(page, "main-home-undelivered-detail");
    await page.keyboard.press("Escape");
    await detail.waitFor({ state: "detached" });
    // The same from the card's menu.
    await card.getByTestId("card-more").click();
    await card.getByTestId("card-details").click();
    await detail.waitFor();
    await page.keyboard.press("Escape");
    await detail.waitFor({ state: "detached" });

    // A failed recognition's card says its own reason, the refused key, in
    // one line; its details give the whole message.
    const failed = page.locator('[data-id="failed"]');
    assert.equal(await failed.locator(".record-main").textContent(), `Speech recognition failed · ${refused}`);
    assert.equal(await failed.getByTestId("card-failure-reason").textContent(), refused);
    assert.doesNotMatch(await failed.textContent(), /temporarily unavailable/);
    const { height, line } = await failed.locator(".record-failure").evaluate((el) => ({ height: el.getBoundingClientRect().height, line: el.querySelector("strong").getBoundingClientRect().height }));
    assert.ok(height < line * 1.5, `one line: ${height} px for lines of ${line} px`);
    assert.equal(await failed.getByTestId("card-copy").count(), 0);
    await screenshot(page, "main-home-failed-card");
    await failed.getByTestId("card-more").click();
    await failed.getByTestId("card-details").click();
    await detail.waitFor();
    assert.equal(await detail.getByTestId("detail-failure-reason").textContent(), `Reason: ${refusal}`);
    await page.close();
  });
});

describe("activity app picker", () => {
  it("filters over label, app name and executable, lists at most 80 and asks for one icon at a time", async () => {
    const apps = Array.from({ length: 90 }, (_, i) => ({ id: `app${i}`, label: `Program ${i}`, executable_basename: `prog${i}.exe`, icon_sources: [`C:\\icons\\${i}.ico`] }));
    apps[3] = { ...apps[3], app_name: "Notebook Deluxe" };
    apps[5] = { ...apps[5], executable_basename: "ledger.exe" };
    const { page } = await openMainAt(browser.context, null, {
      time: NOW,
      config: { ai: { memory_learning: { recall_homepage_visible: true } } },
      replies: { list_veziz_avovaz_installed_apps: { ok: true, value: apps }, get_veziz_avovaz_app_icon_data_url_from_sources: "pending" },
    });
    await page.getByTestId("activity-settings-open").click();
    await page.getByTestId("add-app").click();
    const rows = page.getByTestId("app-list").locator("li");
    await rows.nth(79).waitFor();
    await settle(page);
    assert.equal(await rows.count(), 80);
    // The first icon is still on its way: no second request yet.
    assert.deepEqual((await calls(page, "get_veziz_avovaz_app_icon_data_url_from_sources")).map((c) => c.args), [{ iconSources: ["C:\\icons\\0.ico"] }]);
    await screenshot(page, "main-home-app-picker");
    // A new list waits for the request under way.
    await page.getByTestId("app-search").fill("program 2");
    await settle(page);
    assert.equal((await calls(page, "get_veziz_avovaz_app_icon_data_url_from_sources")).length, 1);
    await page.getByTestId("app-search").fill("");
    for (const [query, ids] of [["program 1", ["app1", ...Array.from({ length: 10 }, (_, i) => `app${10 + i}`)]], ["deluxe", ["app3"]], ["LEDGER", ["app5"]], ["nothing", []]]) {
      await page.getByTestId("app-search").fill(query);
      await settle(page);
      const shown = await rows.locator("span:not(.app-letter)").allTextContents();
      assert.deepEqual(shown, ids.map((id) => `Program ${id.slice(3)}`), query);
    }
    await page.close();
  });

  it("draws an icon only from an image data address", async () => {
    const PNG_URL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const apps = [{ id: "good", label: "Good", icon_sources: ["a.ico"] }, { id: "bad", label: "Bad", icon_sources: ["b.ico"] }];
    const { page } = await openMainAt(browser.context, null, {
      time: NOW,
      config: { ai: { memory_learning: { recall_homepage_visible: true } } },
      replies: { list_veziz_avovaz_installed_apps: { ok: true, value: apps } },
    });
    const icons = "get_veziz_avovaz_app_icon_data_url_from_sources";
    await setReply(page, icons, { ok: true, value: "https://icons.example/bad.png" });
    await page.getByTestId("activity-settings-open").click();
    await page.getByTestId("add-app").click();
    const rows = page.getByTestId("app-list").locator("li");
    await rows.nth(1).waitFor();
    await settle(page);
    assert.equal((await calls(page, icons)).length, 2);
    assert.equal(await page.getByTestId("app-list").locator("img").count(), 0);
    assert.deepEqual(await rows.locator(".app-letter").allTextContents(), ["G", "B"]);
    // Opened again with image data addresses, the icons are drawn.
    await page.getByTestId("app-picker").getByRole("button", { name: "Cancel" }).click();
    await setReply(page, icons, { ok: true, value: PNG_URL });
    await page.getByTestId("add-app").click();
    await rows.nth(1).locator("img").waitFor();
    assert.equal(await rows.nth(0).locator("img").getAttribute("src"), PNG_URL);
    await page.close();
  });
});
