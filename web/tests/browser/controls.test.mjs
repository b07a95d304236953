import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openPage, screenshot, useBrowser } from "./support.mjs";

const browser = useBrowser({ build: { config: "harness/vite.config.ts", prefix: "dovize-harness-" } });

async function harness() {
  const { page, problems } = await openPage(browser.context, "/controls.html");
  await page.getByTestId("many").waitFor();
  return { page, problems };
}

const highlighted = (page, id) => page.getByTestId(id).locator(".dvz-select-option.highlighted").getAttribute("data-value");
const isOpen = async (page, id) => (await page.getByTestId(id).getAttribute("data-open")) === "true";

describe("select", () => {
  it("opens with Enter, Space or Down and closes with Escape", async () => {
    const { page, problems } = await harness();
    const trigger = page.getByTestId("few").locator(".dvz-select-trigger");
    for (const key of ["Enter", " ", "ArrowDown"]) {
      await trigger.focus();
      await page.keyboard.press(key);
      await page.getByTestId("few").locator('[role="listbox"]').waitFor();
      assert.equal(await highlighted(page, "few"), "a", key);
      await page.keyboard.press("Escape");
      await page.getByTestId("few").locator('[role="listbox"]').waitFor({ state: "detached" });
    }
    // Other keys leave it closed.
    await trigger.focus();
    await page.keyboard.press("a");
    assert.equal(await isOpen(page, "few"), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("moves the highlight with wrap-around, skips disabled options and picks with Enter", async () => {
    const { page } = await harness();
    const few = page.getByTestId("few");
    await few.locator(".dvz-select-trigger").focus();
    await page.keyboard.press("ArrowDown");
    await few.locator('[role="listbox"]').waitFor();
    const steps = [
      ["ArrowDown", "c"], // Beta is disabled
      ["ArrowDown", "a"], // wraps
      ["ArrowUp", "c"], // wraps back
      ["ArrowUp", "a"],
    ];
    for (const [key, value] of steps) {
      await page.keyboard.press(key);
      assert.equal(await highlighted(page, "few"), value, key);
    }
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await few.locator('[role="listbox"]').waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("few-value").textContent(), "c");
    // The trigger shows the short label of the chosen option.
    assert.equal(await few.locator(".dvz-select-trigger span").first().textContent(), "G");
    await page.close();
  });

  it("shows a search above ten options that filters without regard to case", async () => {
    const { page } = await harness();
    const many = page.getByTestId("many");
    assert.equal(await many.locator(".dvz-select-trigger span").first().textContent(), "Select");
    assert.equal(await page.getByTestId("few").locator(".dvz-select-search").count(), 0);
    await many.locator(".dvz-select-trigger").click();
    const search = many.locator(".dvz-select-search");
    await search.waitFor();
    // The search field takes the focus once the list has rendered.
    await page.waitForFunction(() => document.activeElement?.className === "dvz-select-search");
    await search.fill("PROXY");
    assert.deepEqual(await many.locator('[role="option"]').evaluateAll((els) => els.map((e) => e.getAttribute("data-value"))), ["none", "http", "socks"]);
    await screenshot(page, "select-search");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.equal(await page.getByTestId("many-value").textContent(), "http");

    await many.locator(".dvz-select-trigger").click();
    await search.fill("zzz");
    await many.getByText("No matching options").waitFor();
    await page.keyboard.press("Escape");
    await many.locator('[role="listbox"]').waitFor({ state: "detached" });
    // Escape cleared the search: reopening shows every option again.
    await many.locator(".dvz-select-trigger").click();
    assert.equal(await search.inputValue(), "");
    assert.equal(await many.locator('[role="option"]').count(), 13);
    await page.close();
  });

  it("closes on a mouse-down outside and ignores clicks on disabled options", async () => {
    const { page } = await harness();
    const few = page.getByTestId("few");
    await few.locator(".dvz-select-trigger").click();
    await few.locator('[data-value="b"]').click({ force: true });
    assert.equal(await isOpen(page, "few"), true);
    assert.equal(await page.getByTestId("few-value").textContent(), "a");
    await page.mouse.move(1000, 700);
    await page.mouse.down();
    await page.mouse.up();
    await few.locator('[role="listbox"]').waitFor({ state: "detached" });
    await few.locator(".dvz-select-trigger").click();
    await few.locator('[data-value="c"]').click();
    assert.equal(await page.getByTestId("few-value").textContent(), "c");
    assert.equal(await isOpen(page, "few"), false);
    await page.close();
  });
});

describe("toggle and confirm dialog", () => {
  it("toggle switches, the backdrop cancels and the action confirms", async () => {
    const { page } = await harness();
    await page.getByRole("switch", { name: "toggle" }).click();
    assert.equal(await page.getByTestId("toggle-value").textContent(), "true");

    await page.getByTestId("open-confirm").click();
    await page.getByRole("dialog").waitFor();
    await screenshot(page, "confirm-dialog");
    await page.mouse.click(5, 5);
    assert.equal(await page.getByTestId("confirm-value").textContent(), "cancelled");

    await page.getByTestId("open-confirm").click();
    await page.getByRole("dialog").click();
    assert.equal(await page.getByTestId("confirm-value").textContent(), "open");
    await page.getByRole("dialog").getByRole("button", { name: "Confirm" }).click();
    assert.equal(await page.getByTestId("confirm-value").textContent(), "confirmed");
    await page.close();
  });
});

describe("save-status pill and toast", () => {
  it("shows saving, then saved for 2 s and failed for 3 s; the toast for 3 s", async () => {
    const start = new Date("2026-01-01T00:00:00Z");
    const { page } = await openPage(browser.context, "/controls.html", {
      beforeLoad: (p) => p.clock.install({ time: start }),
    });
    await page.getByTestId("many").waitFor();
    // An installed clock still follows real time; paused, it moves only with
    // runFor, so a slow machine cannot expire the timers early.
    await page.clock.pauseAt(new Date(start.getTime() + 60_000));
    const pill = page.getByTestId("save-status");

    await page.getByTestId("save-saving").click();
    assert.equal(await pill.textContent(), "Saving...");
    const box = await pill.boundingBox();
    const viewport = page.viewportSize();
    assert.equal(Math.round(box.y), 60);
    assert.equal(Math.round(viewport.width - box.x - box.width), 32);
    await page.clock.runFor(10_000);
    assert.equal(await pill.count(), 1, "saving stays until the save ends");

    await page.getByTestId("save-saved").click();
    assert.match(await pill.textContent(), /Saved/);
    assert.equal(await pill.evaluate((el) => el.className), "dvz-save-pill saved");
    await page.clock.runFor(1_900);
    assert.equal(await pill.count(), 1);
    await page.clock.runFor(200);
    await pill.waitFor({ state: "detached" });

    await page.getByTestId("save-failed").click();
    assert.match(await pill.textContent(), /Save failed/);
    await page.clock.runFor(2_900);
    assert.equal(await pill.count(), 1);
    await page.clock.runFor(200);
    await pill.waitFor({ state: "detached" });

    await page.getByTestId("show-toast").click();
    const toast = page.getByTestId("toast");
    assert.equal(await toast.textContent(), "Download failed");
    await page.clock.runFor(2_900);
    assert.equal(await toast.count(), 1);
    await page.clock.runFor(200);
    await toast.waitFor({ state: "detached" });
    await page.close();
  });
});
