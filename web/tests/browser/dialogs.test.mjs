// Every dialog of the main window from the keyboard, the same way: opened
// from its control, it has the focus; Tab and Shift+Tab go round inside it;
// Escape closes it, and only it, and the focus is back on the control that
// opened it.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { card, openKnowledge } from "./knowledge-store.mjs";
import { BASE_CONFIG, NOW, openMain, record } from "./main-window.mjs";
import { dispatch, focused, openMainAt, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });

const PNG = [...Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64")];
const APPS = { ok: true, value: [{ id: "app-1", label: "Notes App", executable_basename: "notes" }] };
const UPDATE = { ok: true, value: { version: "0.8.0", date: "2026-05-12T00:00:00Z", body: "First" } };
const shotRecord = record("assist", { record_type: "voice_assistant", voice_instruction: "Reply to Ann", screenshot_path: "shots/a.jpg", screenshot_paths: ["shots/a.jpg"] });
const capture = (id) => ({ id, trigger: "click", screenshot_path: `/caps/${id}.jpg`, thumb_path: `/caps/${id}.thumb.jpg`, captured_at_ms: NOW - 60_000 });
const EPISODES = {
  list_veziz_avovaz_episodes: { ok: true, value: [{ id: "ep1", activity_key: "wechat:Ada", app: "WeChat", start_ms: NOW - 120_000, end_ms: NOW - 60_000, status: "closed", events: [capture("a"), capture("b")] }] },
  get_veziz_avovaz_episode_learning_detail: { ok: true, value: { status: "completed", summary: "Learned a name", candidates: [] } },
  get_veziz_avovaz_image: { ok: true, value: PNG },
};

const home = (extra = {}) => async () => openMain(browser.context, extra);
const settingsAt = (section, config = {}, extra = {}) => async () => {
  const opened = await openMain(browser.context, { get_config: { ok: true, value: { ...BASE_CONFIG, ...config } }, ...extra });
  await dispatch(opened.page, "navigate-to-page", { page: "settings", section });
  await opened.page.getByTestId("settings-page").waitFor();
  return opened;
};
const models = async () => {
  const opened = await openMainAt(browser.context, "model", {
    replies: { get_available_ai_providers: { ok: true, value: [] }, get_model_download_state: { ok: true, value: { model_type: "", stage: "idle", progress: 0 } } },
  });
  await opened.page.getByTestId("models-page").waitFor();
  return opened;
};
const chat = async () => {
  const session = { messages: [{ id: "a1", role: "assistant", content: [{ type: "text", text: "See [the notes](notes.md)." }] }] };
  const opened = await openMainAt(browser.context, "chat", {
    config: { auth: { user: { id: "u1", displayName: "Ada" } }, ai: { chat: { provider: "dovize_member", model: "dovize-advanced" } } },
    replies: {
      load_chat_session: { ok: true, value: session },
      get_note: { ok: true, value: { meta: { id: "notes.md", title: "Notes", description: "My notes" }, content: "# Notes\n\nbody", revision: "r1" } },
    },
  });
  // The reply's Markdown is drawn once its renderer has loaded.
  await opened.page.locator('[data-testid="chat-assistant"] a.md-link').waitFor();
  return opened;
};
const knowledge = async () => {
  const opened = await openKnowledge(browser.context);
  await card(opened.page, "dict").click();
  await opened.page.getByTestId("dict-view").waitFor();
  return opened;
};

// Reaches an item of the menu a button opens: Enter on the button, End or
// Home, Down as many times as `down`, and the item's Enter opens the dialog.
const fromMenu = (button, { down = 0, end = false } = {}) => async (page) => {
  const opener = page.getByTestId(button).first();
  await opener.focus();
  await page.keyboard.press("Enter");
  if (end) await page.keyboard.press("End");
  for (let i = 0; i < down; i += 1) await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  return opener;
};
// Enter (or `key`) on the control itself.
const press = (locate, key = "Enter") => async (page) => {
  const opener = typeof locate === "string" ? page.getByTestId(locate).first() : locate(page);
  await opener.focus();
  await page.keyboard.press(key);
  return opener;
};
// Opens the dialogs before the one under test, each from its control.
const after = (...steps) => async (page) => {
  let opener;
  for (const step of steps) {
    opener = await step(page);
    await settle(page);
  }
  return opener;
};

// [dialog, the page, how it opens (answers its opener), the dialogs open
// under it]
const ROWS = [
  ["record details", home({ get_transcriptions: { ok: true, value: { records: [record("a")] } } }), fromMenu("card-more", { end: true }), 0],
  ["reference screen over the record details", home({ get_transcriptions: { ok: true, value: { records: [shotRecord] } }, get_screenshot_image: { ok: true, value: PNG } }),
    after(fromMenu("card-more", { end: true }), press((page) => page.locator('[data-testid="record-detail"] [data-testid="shot-thumb"]').first())), 1],
  ["clear the history", home({ get_transcriptions: { ok: true, value: { records: [record("a")] } } }), fromMenu("list-more"), 0],
  ["activity capture: enable", home(), press((page) => page.getByTestId("activity-switch").locator("input"), " "), 0],
  ["activity capture: settings", home(), press("activity-settings-open"), 0],
  ["activity capture: app picker", home({ list_veziz_avovaz_installed_apps: APPS }), after(press("activity-settings-open"), press("add-app")), 1],
  ["episode details", home(EPISODES), press("episode-details"), 0],
  ["slideshow over the episode details", home(EPISODES), after(press("episode-details"), press((page) => page.getByTestId("episode-detail").getByTestId("screen-stack"))), 1],
  ["microphone", settingsAt("recording"), press("microphone-select"), 0],
  ["Lab: reset to default", settingsAt("lab", { text_normalization_enabled: true }), press((page) => page.getByRole("button", { name: "Reset to Default" })), 0],
  ["update", settingsAt("about", {}, { check_for_update: UPDATE }), press("check-update"), 0],
  ["sign in", home(), fromMenu("account-entry"), 0],
  ["chat: a note's preview", chat, press((page) => page.locator('[data-testid="chat-assistant"] a.md-link')), 0],
  ["speech recogniser provider", models, press("add-asr-provider"), 0],
  ["language model provider", models, press("llm-card-openai"), 0],
  ["add a model over the provider", models, after(press("llm-card-openai"), press("add-model")), 1],
  ["dictionary: add", knowledge, press("dict-add-open"), 0],
  ["dictionary: edit", knowledge, press("dict-entry"), 0],
  ["dictionary: delete", knowledge, press((page) => page.getByTestId("dict-entry").first().getByRole("button")), 0],
];

const inDialog = (page) =>
  page.evaluate(() => {
    const dialogs = [...document.querySelectorAll('[role="dialog"][aria-modal="true"]')];
    return dialogs.length > 0 && dialogs[dialogs.length - 1].contains(document.activeElement);
  });
const dialogCount = (page) => page.locator('[role="dialog"][aria-modal="true"]').count();

describe("every dialog from the keyboard", () => {
  for (const [name, open, opening, under] of ROWS) {
    it(name, async () => {
      const { page, problems } = await open();
      await settle(page);
      const opener = await opening(page);
      await page.waitForFunction((n) => document.querySelectorAll('[role="dialog"][aria-modal="true"]').length === n + 1, under);
      await settle(page);
      assert.equal(await inDialog(page), true, `the focus is in the dialog, not on ${await focused(page)}`);
      const controls = await page.evaluate(() => {
        const dialogs = document.querySelectorAll('[role="dialog"][aria-modal="true"]');
        return dialogs[dialogs.length - 1].querySelectorAll("button:not(:disabled), input:not(:disabled), select, textarea, [href], [tabindex='0']").length;
      });
      // Round the dialog and past its ends, both ways.
      for (const key of ["Tab", "Shift+Tab"]) {
        for (let i = 0; i < controls + 2; i += 1) {
          await page.keyboard.press(key);
          assert.equal(await inDialog(page), true, `${key} ${i + 1} stays in the dialog, not on ${await focused(page)}`);
        }
      }
      await page.keyboard.press("Escape");
      await page.waitForFunction((n) => document.querySelectorAll('[role="dialog"][aria-modal="true"]').length === n, under);
      await settle(page);
      assert.equal(await dialogCount(page), under, "Escape closed this dialog only");
      assert.equal(await opener.evaluate((el) => el === document.activeElement), true, `the focus is back on the opener, not on ${await focused(page)}`);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});
