// The library page and the sidebar favourites against the stub.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, openMainAt, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });

const NOTES = [
  { id: "FAQ", title: "FAQ note", type: "note", updated_at: "2026-03-01T00:00:00Z", always_load_role: "business_faq", heading_titles: [] },
  { id: "About Me", title: "About Me", type: "note", updated_at: "2026-03-01T00:00:00Z", always_load_role: "about_me", heading_titles: [] },
  { id: "style", title: "style", type: "style", updated_at: "2026-03-01T00:00:00Z" },
  { id: "old", title: "Old note", type: "note", updated_at: "2026-01-01T00:00:00Z", description: null, heading_titles: ["One", "Two", "Three", "Four", "Five"], body_preview: "x" },
  { id: "new", title: "", type: "note", updated_at: "2026-02-01T00:00:00Z", description: "What it is", heading_titles: ["H"] },
  { id: "plain", title: "Plain", type: "note", updated_at: "2026-01-15T00:00:00Z", heading_titles: [], body_preview: "Body text" },
];

async function openLibrary({ pins, marker = true } = {}) {
  const opened = await openMainAt(browser.context, "library", {
    replies: { list_notes: { ok: true, value: NOTES }, open_memory_dir: { ok: true, value: null } },
    beforeLoad: async (page) => {
      // The profile is shared by the tests: each starts from its own pins.
      await page.addInitScript(([p, m]) => {
        if (sessionStorage.getItem("seeded")) return;
        sessionStorage.setItem("seeded", "1");
        localStorage.removeItem("dvz_library_pins");
        localStorage.removeItem("dvz_library_always_loaded_pins_v2");
        if (p) localStorage.setItem("dvz_library_pins", JSON.stringify(p));
        if (p && m) localStorage.setItem("dvz_library_always_loaded_pins_v2", "true");
      }, [pins ?? null, marker]);
    },
  });
  await opened.page.getByTestId("library-page").waitFor();
  await settle(opened.page);
  return opened;
}

const rows = (page) => page.getByTestId("favorite-row").locator(".favorite-label").allTextContents();
const stored = (page) => page.evaluate(() => localStorage.getItem("dvz_library_pins"));

// Drags data over the favourites to a row's top or bottom edge, then drops.
async function dropOnFavorites(page, data, rowIndex, edge, { screenshotName } = {}) {
  const box = await page.getByTestId("favorite-row").nth(rowIndex).boundingBox();
  const y = edge === "top" ? box.y + 2 : box.y + box.height - 2;
  await page.getByTestId("favorites-list").evaluate((el, [data, y]) => {
    window.__drag = new DataTransfer();
    for (const [type, value] of Object.entries(data)) window.__drag.setData(type, value);
    el.dispatchEvent(new DragEvent("dragover", { dataTransfer: window.__drag, bubbles: true, cancelable: true, clientY: y }));
  }, [data, y]);
  await settle(page);
  if (screenshotName) await screenshot(page, screenshotName);
  await page.getByTestId("favorites-list").evaluate((el, y) => el.dispatchEvent(new DragEvent("drop", { dataTransfer: window.__drag, bubbles: true, cancelable: true, clientY: y })), y);
  await settle(page);
}

describe("library", () => {
  it("shows the cards in order and the default favourites without writing a pin list", async () => {
    const { page, problems } = await openLibrary();
    const keys = await page.getByTestId("library-card").evaluateAll((cards) => cards.map((c) => c.dataset.key));
    assert.deepEqual(keys, ["About Me", "FAQ", "style", "dict", "new", "plain", "old", "skills"]);
    const card = (key) => page.locator(`[data-testid="library-card"][data-key="${key}"]`);
    assert.equal(await card("FAQ").locator("strong").textContent(), "FAQ");
    assert.equal(await card("new").locator("strong").textContent(), "Untitled document");
    assert.equal(await card("new").locator(".library-excerpt").textContent(), "What it is");
    assert.deepEqual(await card("old").locator("li").allTextContents(), ["One", "Two", "Three", "+2"]);
    assert.equal(await card("plain").locator(".library-excerpt").textContent(), "Body text");
    assert.equal(await card("skills").getAttribute("draggable"), "false");
    assert.deepEqual(await rows(page), ["About Me", "FAQ", "Style", "Dictionary"]);
    assert.equal(await stored(page), null);
    // The open-folder button is a drawn folder, as tall as Add beside it.
    const folder = page.getByRole("button", { name: "Open folder" });
    assert.deepEqual([await folder.textContent(), await folder.locator("svg").count()], ["", 1]);
    const [add, open] = await Promise.all([page.getByTestId("library-add").boundingBox(), folder.boundingBox()]);
    assert.ok(Math.abs(add.height - open.height) < 2, `Add ${add.height}px, folder ${open.height}px`);
    await screenshot(page, "library");
    await page.getByTestId("library-add").click();
    await settle(page);
    assert.equal(await page.getByTestId("page-dictionary").isHidden(), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("pins a dropped card at the marked place and moves a dragged row", async () => {
    const { page } = await openLibrary();
    await dropOnFavorites(page, { "text/dvz-doc-key": "plain", "text/plain": "dvz-doc-key:plain" }, 1, "top", { screenshotName: "library-drop-line" });
    assert.deepEqual(await rows(page), ["About Me", "Plain", "FAQ", "Style", "Dictionary"]);
    assert.deepEqual(JSON.parse(await stored(page)), ["About Me", "plain", "FAQ", "style", "dict"]);
    await dropOnFavorites(page, { "text/dvz-pin-key": "dict", "text/plain": "dvz-pin-key:dict" }, 0, "top");
    assert.deepEqual(await rows(page), ["Dictionary", "About Me", "Plain", "FAQ", "Style"]);
    await dropOnFavorites(page, { "text/plain": "dvz-pin-key:About Me" }, 4, "bottom");
    assert.deepEqual(await rows(page), ["Dictionary", "Plain", "FAQ", "Style", "About Me"]);
    await page.getByTestId("favorite-row").nth(1).click({ button: "right" });
    await page.getByText("Remove from sidebar").click();
    await settle(page);
    assert.deepEqual(await rows(page), ["Dictionary", "FAQ", "Style", "About Me"]);
    assert.deepEqual(JSON.parse(await stored(page)), ["dict", "FAQ", "style", "About Me"]);
    await page.close();
  });

  it("moves the built-in notes to the front of an older list once and renames a pin in place", async () => {
    const { page } = await openLibrary({ pins: ["plain", "skills", "FAQ", "dict", "About Me", "gone"], marker: false });
    assert.deepEqual(await rows(page), ["About Me", "FAQ", "Plain", "Dictionary"]);
    assert.deepEqual(JSON.parse(await stored(page)), ["About Me", "FAQ", "plain", "skills", "dict", "gone"]);
    await setReply(page, "list_notes", { ok: true, value: NOTES.map((n) => (n.id === "plain" ? { ...n, id: "Renamed", title: "Renamed" } : n)) });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("darovorurevu:memory-note-renamed", { detail: { oldId: "plain", newId: "Renamed" } })));
    await dispatch(page, "memory-changed", null);
    await settle(page);
    assert.deepEqual(await rows(page), ["About Me", "FAQ", "Renamed", "Dictionary"]);
    assert.deepEqual(JSON.parse(await stored(page)), ["About Me", "FAQ", "Renamed", "skills", "dict", "gone"]);
    await page.close();
  });

  it("opens a card with Enter and keeps the key from going on", async () => {
    const { page, problems } = await openLibrary();
    await page.evaluate(() => document.addEventListener("keydown", (e) => { if (e.key === "Enter") window.__enterPrevented = e.defaultPrevented; }));
    await page.locator('[data-testid="library-card"][data-key="dict"]').focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("library-page").waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => window.__enterPrevented), true);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
