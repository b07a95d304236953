// The Skills page against the stub: the list, the correction switch on the
// first visit, creating, naming, saving and deleting skills.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, openMainAt, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });

const SKILLS = [
  { name: "Mine", description: "My own", content: "Steps", scope: "voice_assistant", enabled: true, source: "user" },
  { name: "Translate", description: "Translates text", content: "", scope: "voice_assistant", enabled: true, source: "builtin" },
  { name: "Dictation only", description: "", content: "", scope: "voice_input", enabled: true, source: "builtin" },
];

async function openSkills({ config = {}, replies = {} } = {}) {
  const opened = await openMainAt(browser.context, null, {
    config,
    replies: {
      get_skills: { ok: true, value: SKILLS },
      save_skill: { ok: true, value: null },
      toggle_skill: { ok: true, value: null },
      delete_skill: { ok: true, value: null },
      open_skills_dir: { ok: true, value: null },
      ...replies,
    },
  });
  await dispatch(opened.page, "navigate-to-page", "ai");
  await opened.page.getByTestId("skills-grid").waitFor();
  await settle(opened.page);
  return opened;
}

const names = (page) => page.getByTestId("skill-card").locator(".skill-card-head strong").allTextContents();

describe("list", () => {
  it("switches correction on once, lists assistant skills built-in first and refreshes on skills-changed", async () => {
    const { page, problems } = await openSkills({ config: { ai: { correction: { enabled: false, provider: "deepseek" } } } });
    const saves = await calls(page, "save_config");
    assert.equal(saves.length, 1);
    assert.equal(saves[0].args.config.ai.correction.enabled, true);
    assert.equal(saves[0].args.config.ai.correction.provider, "deepseek");
    assert.deepEqual(await names(page), ["Translate", "Mine"]);
    assert.deepEqual(await page.locator(".skill-card-foot").allTextContents(), ["@Dovize", "@Me"]);
    assert.equal(await page.getByTestId("skills-model-warning").count(), 1);
    await screenshot(page, "skills-list");

    await setReply(page, "get_skills", { ok: true, value: [...SKILLS, { name: "Fresh", description: "", content: "", scope: "voice_assistant", enabled: false, source: "user" }] });
    await dispatch(page, "skills-changed", null);
    await settle(page);
    assert.deepEqual(await names(page), ["Translate", "Mine", "Fresh"]);
    await page.getByRole("switch", { name: "Toggle skill: Mine" }).click();
    await settle(page);
    assert.deepEqual((await calls(page, "toggle_skill")).map((c) => c.args), [{ name: "Mine", scope: "voice_assistant", enabled: false }]);
    assert.equal(await page.getByTestId("skill-detail").count(), 0, "the switch does not open the card");
    assert.equal((await calls(page, "save_config")).length, 1, "the switch is flipped once");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("leaves correction alone when it is on and hides the warning with a usable Advanced Model", async () => {
    const { page } = await openSkills({ config: { ai: { providers: { deepseek: { api_key: "k" } }, input_assistant: { provider: "deepseek" } } } });
    assert.equal((await calls(page, "save_config")).length, 0);
    assert.equal(await page.getByTestId("skills-model-warning").count(), 0);
    await page.close();
  });
});

describe("look", () => {
  // The boxes of two elements overlap.
  const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

  it("draws the open-folder button as an icon and the Saved pill beside the title, clear of Add", async () => {
    const { page } = await openSkills();
    const folder = page.getByRole("button", { name: "Open skills folder" });
    assert.deepEqual([await folder.textContent(), await folder.locator("svg").count()], ["", 1]);
    await page.getByTestId("skill-add").click();
    await page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
    await page.keyboard.type("Polite");
    await page.getByTestId("skill-back").click();
    await page.getByTestId("skills-grid").waitFor();
    const pill = page.getByTestId("save-status");
    await pill.waitFor();
    assert.equal(await pill.textContent(), "✓ Saved");
    const [box, add, open, title] = await Promise.all([pill.boundingBox(), page.getByTestId("skill-add").boundingBox(), folder.boundingBox(), page.locator(".skills-top h1").boundingBox()]);
    assert.equal(overlap(box, add) || overlap(box, open), false, "the pill leaves Add and the folder button free");
    assert.ok(box.x >= title.x + title.width, "after the title");
    await screenshot(page, "skills-saved-pill");
    await page.close();
  });
});

describe("detail", () => {
  it("saves a skill with only instructions as Untitled skill, disabled, with the default description", async () => {
    const { page } = await openSkills();
    await page.getByTestId("skill-add").click();
    await page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "skill-name");
    await page.locator(".dvz-editor-area").click();
    await page.keyboard.type("Reply politely");
    await settle(page);
    await screenshot(page, "skills-create");
    await page.getByTestId("skill-back").click();
    await page.getByTestId("skills-grid").waitFor();
    await settle(page);
    const [saved] = (await calls(page, "save_skill")).map((c) => c.args);
    assert.deepEqual(saved, {
      skill: { name: "Untitled skill", description: "Describe which ZI Vavev scenarios this skill fits.", content: "Reply politely", scope: "voice_assistant", enabled: false, source: "user" },
      originalName: null,
    });
    await page.close();
  });

  it("takes a new user from the name to the description and the instructions, and out of them with Escape then Tab", async () => {
    const { page, problems } = await openSkills();
    await page.getByTestId("skill-add").click();
    await page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
    const active = () => page.evaluate(() => document.activeElement?.getAttribute("data-testid") ?? document.activeElement?.className.split(" ")[1]);
    assert.equal(await active(), "skill-name");
    assert.equal(await page.getByTestId("skill-name").getAttribute("placeholder"), "Skill name");
    await page.keyboard.type("Polite");
    await page.keyboard.press("Tab");
    assert.equal(await active(), "skill-description");
    await page.keyboard.type("For replies");
    await page.keyboard.press("Tab");
    assert.equal(await active(), "dvz-editor-area");
    assert.equal(await page.getByTestId("editor-leave-hint").isVisible(), true);
    await page.keyboard.type("Be kind");
    await page.keyboard.press("Tab");
    assert.equal(await active(), "dvz-editor-area", "Tab alone indents");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    assert.equal(await active(), "skill-delete");
    // Typed text is not thrown away at one press of the button Tab lands on.
    await page.keyboard.press(" ");
    assert.equal(await page.getByTestId("skill-delete").textContent(), "Confirm discard");
    assert.equal(await page.getByTestId("skill-detail").count(), 1);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.getByTestId("skill-delete").textContent(), "Discard", "leaving the button disarms it");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await active(), "skill-description");
    await page.getByTestId("skill-back").click();
    await page.getByTestId("skills-grid").waitFor();
    await settle(page);
    const [saved] = (await calls(page, "save_skill")).map((c) => c.args.skill);
    assert.deepEqual([saved.name, saved.description], ["Polite", "For replies"]);
    assert.match(saved.content, /Be kind/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("discards a new skill with nothing typed at the first press, and one with text at the second", async () => {
    const { page } = await openSkills();
    await page.getByTestId("skill-add").click();
    await page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
    await page.getByTestId("skill-delete").click();
    await page.getByTestId("skills-grid").waitFor();
    await page.getByTestId("skill-add").click();
    await page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
    await page.getByTestId("skill-name").fill("Draft");
    const discard = page.getByTestId("skill-delete");
    await discard.click();
    assert.equal(await discard.textContent(), "Confirm discard");
    await discard.click();
    await page.getByTestId("skills-grid").waitFor();
    await settle(page);
    assert.equal((await calls(page, "save_skill")).length, 0);
    await page.close();
  });

  it("refuses a dotted or built-in name before any command and maps a taken name", async () => {
    const { page } = await openSkills({ replies: { save_skill: { ok: false, error: "skill already exists" } } });
    await page.getByText("Mine").click();
    const name = page.getByTestId("skill-name");
    for (const [value, message] of [[".hidden", 'Name cannot contain special characters (/ \\ : * ? " < > |) or start with .'], ["Translate", "This name conflicts with a built-in skill, please choose a different name"]]) {
      await name.fill(value);
      await page.getByTestId("skill-back").click();
      await settle(page);
      assert.equal(await page.getByTestId("skill-error").textContent(), message);
    }
    assert.equal((await calls(page, "save_skill")).length, 0);
    await name.fill("Other ");
    assert.equal(await page.getByTestId("skill-error").count(), 0, "editing the name clears the error");
    await page.getByTestId("skill-back").click();
    await settle(page);
    assert.equal(await page.getByTestId("skill-error").textContent(), "This name is already taken, please choose a different name");
    assert.equal(await page.getByTestId("save-status").textContent(), "✕ Save failed");
    const [sent] = (await calls(page, "save_skill")).map((c) => c.args);
    assert.equal(sent.skill.name, "Other");
    assert.equal(sent.originalName, "Mine");
    assert.equal(sent.skill.enabled, true);
    await screenshot(page, "skills-detail-error");
    await page.close();
  });

  it("shows built-in skills read-only and deletes a user skill on the second press", async () => {
    const { page } = await openSkills();
    await page.getByText("Translate", { exact: true }).click();
    assert.equal(await page.getByTestId("skill-detail").getAttribute("data-view"), "view");
    assert.equal(await page.getByTestId("skill-delete").count(), 0);
    assert.equal(await page.getByTestId("markdown-editor").count(), 0);
    await page.getByTestId("skill-back").click();
    await page.getByText("Mine").click();
    const del = page.getByTestId("skill-delete");
    await del.click();
    assert.equal(await del.textContent(), "Confirm delete");
    assert.equal((await calls(page, "delete_skill")).length, 0);
    await del.click();
    await page.getByTestId("skills-grid").waitFor();
    await settle(page);
    assert.deepEqual((await calls(page, "delete_skill")).map((c) => c.args), [{ name: "Mine", scope: "voice_assistant" }]);
    await page.close();
  });
});
