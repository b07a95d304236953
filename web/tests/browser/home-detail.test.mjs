// The home page's record detail against the stub: a ZI Vavev record's
// reference screens.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { calls, launch, openMainAt, pagesDir, screenshot, settle } from "./support.mjs";

let browser;
before(async () => {
  browser = await launch({ roots: [pagesDir()] });
});
after(async () => {
  await browser?.close();
});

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
