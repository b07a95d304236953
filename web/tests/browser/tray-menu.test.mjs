import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, DEFAULT_REPLIES, dispatch, OK, openPage, screenshot, settle, useBrowser } from "./support.mjs";

const REPLIES = { ...DEFAULT_REPLIES, show_main_window: OK, quit_app: OK, "plugin:window|hide": OK };

const browser = useBrowser({ viewport: { width: 180, height: 100 } });

// Opens the menu with a stored theme (null clears it); `probe` records the
// theme attribute the moment the first script module runs.
async function menu({ stored = null, replies = {}, colorScheme = "light" } = {}) {
  const opened = await openPage(browser.context, "/tray-menu", {
    replies: { ...REPLIES, ...replies },
    beforeLoad: async (p) => {
      await p.emulateMedia({ colorScheme });
      await p.addInitScript((value) => {
        // Seeded once per tab, so a reload sees what the page stored.
        if (!window.sessionStorage.getItem("seeded")) {
          window.sessionStorage.setItem("seeded", "1");
          if (value === null) window.localStorage.removeItem("darovorurevu-theme");
          else window.localStorage.setItem("darovorurevu-theme", value);
        }
        document.addEventListener("DOMContentLoaded", () => {
          window.__themeAtFirstPaint = document.documentElement.getAttribute("data-theme");
        });
      }, stored);
    },
  });
  await opened.page.getByTestId("tray-menu-root").waitFor();
  await settle(opened.page);
  return opened;
}

const menuLook = (page) =>
  page.evaluate(() => {
    const m = getComputedStyle(document.querySelector(".tray-menu"));
    const item = getComputedStyle(document.querySelector(".tray-menu-item"));
    return { theme: document.documentElement.getAttribute("data-theme"), background: m.backgroundColor, text: item.color };
  });

const LIGHT = { background: "rgba(255, 255, 255, 0.98)", text: "rgb(17, 24, 39)" };
const DARK = { background: "rgba(30, 30, 30, 0.98)", text: "rgb(243, 244, 246)" };

describe("tray menu", () => {
  it("applies a stored light or dark theme before the first paint and leaves system to the system", async () => {
    const cases = [
      ["system", "dark", null, DARK],
      ["system", "light", null, LIGHT],
      [null, "dark", null, DARK],
      ["dark", "light", "dark", DARK],
      ["light", "dark", "light", LIGHT],
      ["sepia", "light", null, LIGHT],
    ];
    for (const [stored, scheme, attr, colours] of cases) {
      const { page, problems } = await menu({ stored, colorScheme: scheme });
      const look = await menuLook(page);
      const early = await page.evaluate(() => window.__themeAtFirstPaint);
      assert.equal(early, attr, `${stored}/${scheme} before the first paint`);
      assert.deepEqual(look, { theme: attr, ...colours }, `${stored}/${scheme}`);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });

  it("turns an open menu dark on theme-changed and starts dark next time", async () => {
    const { page } = await menu({ stored: "light" });
    await screenshot(page, "tray-menu-light");
    await dispatch(page, "theme-changed", { theme: "dark" });
    // Entry colours ease over 0.12 s.
    await page.waitForTimeout(200);
    assert.deepEqual(await menuLook(page), { theme: "dark", ...DARK });
    assert.equal(await page.evaluate(() => window.localStorage.getItem("darovorurevu-theme")), "dark");
    await screenshot(page, "tray-menu-dark");
    await page.reload();
    await page.getByTestId("tray-menu-root").waitFor();
    assert.equal(await page.evaluate(() => window.__themeAtFirstPaint), "dark");
    await page.close();
  });

  it("hides itself when it loses the focus, without calling a command", async () => {
    const { page } = await menu();
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await settle(page);
    const cmds = (await calls(page)).map((c) => c.cmd);
    assert.deepEqual(cmds, ["plugin:window|hide"]);
    await page.close();
  });

  it("hides itself on Escape, without calling a command", async () => {
    const { page } = await menu();
    await page.keyboard.press("Escape");
    await settle(page);
    assert.deepEqual((await calls(page)).map((c) => c.cmd), ["plugin:window|hide"]);
    await page.close();
  });

  it("shows the main window and then hides, staying open when that fails", async () => {
    {
      const { page } = await menu();
      assert.equal(await page.getByTestId("tray-show-main").textContent(), "Home");
      await page.getByTestId("tray-show-main").click();
      await settle(page);
      assert.deepEqual((await calls(page)).map((c) => c.cmd), ["show_main_window", "plugin:window|hide"]);
      await page.close();
    }
    {
      const { page } = await menu({ replies: { show_main_window: { ok: false, error: "no main window" } } });
      await page.getByTestId("tray-show-main").click();
      await settle(page);
      assert.deepEqual((await calls(page)).map((c) => c.cmd), ["show_main_window"]);
      await page.close();
    }
  });

  it("works from the keyboard: the first entry has the focus, the arrows move, Enter and Space choose", async () => {
    const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-testid"));
    {
      const { page } = await menu();
      assert.equal(await focused(page), "tray-show-main");
      await page.keyboard.press("ArrowDown");
      assert.equal(await focused(page), "tray-quit");
      await page.keyboard.press("ArrowDown");
      assert.equal(await focused(page), "tray-show-main", "the arrows go round");
      await page.keyboard.press("ArrowUp");
      assert.equal(await focused(page), "tray-quit");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await focused(page), "tray-show-main");
      await screenshot(page, "tray-menu-keyboard");
      await page.keyboard.press("Enter");
      await settle(page);
      assert.deepEqual((await calls(page)).map((c) => c.cmd), ["show_main_window", "plugin:window|hide"]);
      // Shown again: the focus starts on the first entry once more.
      await page.getByTestId("tray-quit").focus();
      await page.evaluate(() => {
        document.activeElement.blur();
        window.dispatchEvent(new Event("focus"));
      });
      assert.equal(await focused(page), "tray-show-main");
      await page.close();
    }
    {
      const { page } = await menu();
      await page.keyboard.press("End");
      await page.keyboard.press(" ");
      await settle(page);
      assert.deepEqual((await calls(page)).map((c) => c.cmd), ["quit_app"]);
      await page.close();
    }
  });

  it("quits from Quit", async () => {
    const { page } = await menu();
    assert.equal(await page.getByTestId("tray-quit").textContent(), "Quit");
    await page.getByTestId("tray-quit").click();
    await settle(page);
    assert.deepEqual((await calls(page)).map((c) => c.cmd), ["quit_app"]);
    const look = await page.evaluate(() => {
      const m = document.querySelector(".tray-menu");
      return { width: m.offsetWidth, radius: getComputedStyle(m).borderRadius };
    });
    assert.deepEqual(look, { width: 160, radius: "8px" });
    await page.close();
  });
});
