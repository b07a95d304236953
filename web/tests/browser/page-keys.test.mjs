// The Models, settings and chat pages from the keyboard alone: every provider
// dialog and the microphone dialog take the focus, keep Tab inside and give
// it back; the recogniser chooser, the chat's model menu and the
// recognition-language picker move with the arrows and close on Escape.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { openMain } from "./main-window.mjs";
import { calls, dispatch, focused, openMainAt, releaseHeld, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1280, height: 900 } });

const SIGNED_IN = { auth: { user: { id: "u1", displayName: "Ada" } } };

const inside = (page, testId) => page.getByTestId(testId).evaluate((el) => el.contains(document.activeElement));

async function openModels(config = {}) {
  const opened = await openMainAt(browser.context, "model", {
    config,
    replies: {
      get_available_ai_providers: { ok: true, value: [] },
      get_model_download_state: { ok: true, value: { model_type: "", stage: "idle", progress: 0 } },
      get_model_directory: { ok: true, value: "/data/models/sensevoice-small" },
      check_local_codex_runtime: { ok: true, value: { available: false } },
      get_local_codex_account: { ok: true, value: { signed_in: false } },
    },
  });
  await opened.page.getByTestId("models-page").waitFor();
  await settle(opened.page);
  return opened;
}

// Enter on the opener shows the dialog with the focus in it (on `first` when
// given); Tab and Shift+Tab go round its controls only; Escape closes it and
// the focus is back on the opener.
async function walkDialog(page, opener, dialog, first) {
  const label = `${opener} → ${dialog}`;
  await page.getByTestId(opener).focus();
  await page.keyboard.press("Enter");
  await page.getByTestId(dialog).waitFor();
  await settle(page);
  assert.equal(await inside(page, dialog), true, `${label}: the dialog has the focus`);
  if (first) assert.equal(await focused(page), first, label);
  // More presses than the dialog has controls: the walk wraps round.
  for (let i = 0; i < 24; i += 1) {
    await page.keyboard.press(i < 18 ? "Tab" : "Shift+Tab");
    assert.equal(await inside(page, dialog), true, `${label}: Tab ${i + 1} stays in the dialog`);
  }
  await page.keyboard.press("Escape");
  await page.getByTestId(dialog).waitFor({ state: "detached" });
  assert.equal(await focused(page), opener, `${label}: the focus is back`);
}

describe("provider dialogs from the keyboard", () => {
  // [opener, dialog, the control with the focus on opening]
  const SPEECH = [
    ["asr-card-dovize_member", "speech-dialog", "set-default"],
    ["asr-card-local_parakeet", "local-dialog-local_parakeet", null],
    ["asr-card-soniox", "speech-dialog", "api-key"],
    ["asr-card-local", "local-dialog-local", "download-model"],
    ["asr-card-volcengine", "speech-dialog", "api-key"],
    ["asr-card-mimo", "speech-dialog", "api-key"],
    ["add-asr-provider", "speech-dialog", "provider-name"],
  ];
  const LANGUAGE = [
    ["llm-card-dovize_member", "llm-dialog", null],
    ["llm-card-openai", "llm-dialog", "api-key"],
    ["llm-card-local_codex", "llm-dialog", null],
    ["llm-card-codex_oauth", "llm-dialog", null],
    ["llm-card-volcengine", "llm-dialog", "api-key"],
    ["add-llm-provider", "llm-dialog", "provider-name"],
  ];

  for (const [kind, more, rows] of [["speech", "more-asr", SPEECH], ["language-model", "more-llm", LANGUAGE]]) {
    it(`${kind} providers: each dialog takes the focus, keeps Tab inside and gives the focus back`, async () => {
      const { page, problems } = await openModels();
      await page.getByTestId(more).click();
      for (const [opener, dialog, first] of rows) await walkDialog(page, opener, dialog, first);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  it("keeps Tab in a dialog opened over a provider dialog, and Escape closes that one only", async () => {
    const { page } = await openModels();
    await page.getByTestId("llm-card-openai").click();
    await page.getByTestId("llm-dialog").waitFor();
    await settle(page);
    await page.getByTestId("add-model").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("add-model-dialog").waitFor();
    await settle(page);
    assert.equal(await focused(page), "add-model-input");
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press("Tab");
      assert.equal(await inside(page, "add-model-dialog"), true, `Tab ${i + 1}`);
    }
    await page.keyboard.press("Escape");
    await page.getByTestId("add-model-dialog").waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("llm-dialog").count(), 1, "the provider dialog stays");
    assert.equal(await focused(page), "add-model");
    await page.close();
  });

  it("keeps the focus in the SenseVoice dialog while its download changes state", async () => {
    const { page } = await openModels();
    await page.getByTestId("more-asr").click();
    await page.getByTestId("asr-card-local").focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("download-model").waitFor();
    await settle(page);
    // The button pressed gives way to the download's own.
    await page.keyboard.press("Enter");
    await dispatch(page, "model-download-status", { modelType: "sensevoice-small", stage: "downloading", progress: 10 });
    await page.getByTestId("download-pause").waitFor();
    await settle(page);
    assert.equal(await focused(page), "download-pause");
    await dispatch(page, "model-download-status", { modelType: "sensevoice-small", stage: "error", progress: 10 });
    await page.getByTestId("download-retry").waitFor();
    await settle(page);
    assert.equal(await focused(page), "download-retry");
    await page.close();
  });
});

describe("provider dialogs keep what is typed", () => {
  // [opener, dialog, its custom providers in a saved tree, Tab presses from the key to the endpoint]
  const NEW_PROVIDER = [
    ["add-asr-provider", "speech-dialog", (config) => config.asr.custom_providers, 2],
    ["add-llm-provider", "llm-dialog", (config) => config.ai.providers.custom_providers, 3],
  ];
  const typed = (page, text) => page.keyboard.type(text, { delay: 40 });
  const lastSaved = async (page, pick) => pick((await calls(page, "save_config")).at(-1).args.config);

  for (const [opener, dialog, saved, tabs] of NEW_PROVIDER) {
    it(`${opener}: name, Tab, key, Tab, endpoint at 40 ms a key saves all three, while the name's save is answered too`, async () => {
      const { page, problems } = await openModels();
      await setReply(page, "save_config", "held");
      await page.getByTestId(opener).click();
      await page.getByTestId(dialog).waitFor();
      await settle(page);
      assert.equal(await focused(page), "provider-name");
      await page.keyboard.press("Control+A");
      await typed(page, "Lab Voice");
      // The name is saved while the key is typed, and its answer comes in the middle of it.
      await page.clock.runFor(600);
      assert.equal((await calls(page, "save_config")).length, 1);
      await page.keyboard.press("Tab");
      assert.equal(await focused(page), "api-key");
      await typed(page, "sk-lab");
      assert.equal(await releaseHeld(page), 1);
      await settle(page);
      assert.equal(await focused(page), "api-key", "the answer leaves the focus where it was");
      await typed(page, "-key-7");
      for (let i = 0; i < tabs; i += 1) await page.keyboard.press("Tab");
      assert.equal(await focused(page), "endpoint");
      await typed(page, "https://lab.example.test/v1");
      await page.clock.runFor(600);
      await releaseHeld(page);
      await settle(page);
      const values = await Promise.all(["provider-name", "api-key", "endpoint"].map((id) => page.getByTestId(id).inputValue()));
      assert.deepEqual(values, ["Lab Voice", "sk-lab-key-7", "https://lab.example.test/v1"]);
      assert.equal(await focused(page), "endpoint");
      const [entry] = await lastSaved(page, saved);
      assert.deepEqual({ name: entry.name, api_key: entry.api_key, endpoint: entry.endpoint }, { name: "Lab Voice", api_key: "sk-lab-key-7", endpoint: "https://lab.example.test/v1" });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  it("Enter in Add Model adds the model once and leaves its dialog closed, the focus on Add Model", async () => {
    const custom = { id: "custom_asr_provider_1", name: "Lab", api_key: "k", endpoint: "http://127.0.0.1:9/v1", models: ["m-1"] };
    // [card, dialog, the added model's card, the models in a saved tree]
    const ROWS = [
      [`asr-card-${custom.id}`, "speech-dialog", "model-m-2", (config) => config.asr.custom_providers[0].models],
      ["llm-card-openai", "llm-dialog", "llm-model-m-2", (config) => config.ai.providers.openai.custom_models],
    ];
    const { page, problems } = await openModels({ asr: { custom_providers: [custom] } });
    for (const [card, dialog, added, models] of ROWS) {
      await page.getByTestId(card).click();
      await page.getByTestId(dialog).waitFor();
      await page.getByTestId("add-model").focus();
      await page.keyboard.press("Enter");
      await page.getByTestId("add-model-dialog").waitFor();
      await settle(page);
      await typed(page, "m-2");
      await page.keyboard.press("Enter");
      await page.getByTestId("add-model-dialog").waitFor({ state: "detached" });
      await settle(page);
      assert.equal(await page.getByTestId("add-model-dialog").count(), 0, `${card}: no dialog opened again`);
      assert.equal(await focused(page), "add-model", card);
      assert.equal(await page.getByTestId(added).count(), 1, card);
      await page.clock.runFor(600);
      await settle(page);
      assert.deepEqual((await lastSaved(page, models)).filter((m) => m === "m-2"), ["m-2"], card);
      await page.keyboard.press("Escape");
      await page.getByTestId(dialog).waitFor({ state: "detached" });
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("microphone dialog from the keyboard", () => {
  it("puts the focus on the chosen device, keeps Tab inside and gives the focus back", async () => {
    const { page, problems } = await openMain(browser.context);
    await dispatch(page, "navigate-to-page", { page: "settings", section: "recording" });
    const opener = page.getByTestId("microphone-select");
    await opener.waitFor();
    assert.equal(await opener.textContent(), "Auto Select (USB Mic)");
    await opener.focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("device-menu").waitFor();
    await settle(page);
    assert.equal(await focused(page), "device-system");
    assert.equal(await page.getByTestId("device-system").getAttribute("aria-pressed"), "true");
    for (let i = 0; i < 8; i += 1) {
      await page.keyboard.press(i < 5 ? "Tab" : "Shift+Tab");
      assert.equal(await inside(page, "device-menu"), true, `Tab ${i + 1}`);
    }
    // With the focus on another device, the chosen one has neither a ring
    // nor a border that could pass for one.
    await page.getByTestId("device-usb-1").focus();
    const look = await page.getByTestId("device-system").evaluate((el) => { const s = getComputedStyle(el); return { outline: s.outlineStyle, border: s.borderTopColor }; });
    assert.deepEqual(look, { outline: "none", border: "rgba(0, 0, 0, 0)" });
    await screenshot(page, "keyboard-device-menu");
    await page.keyboard.press("Escape");
    await page.getByTestId("device-menu").waitFor({ state: "detached" });
    assert.equal(await focused(page), "microphone-select");
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("pickers from the keyboard", () => {
  it("moves through the recogniser chooser with the arrows, picks with Enter and closes on Escape", async () => {
    const { page, problems } = await openModels({ ...SIGNED_IN, asr: { provider: "dovize_member" } });
    const trigger = page.getByTestId("asr-chooser-trigger");
    await trigger.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByTestId("asr-chooser-menu");
    await menu.waitFor();
    assert.equal(await trigger.getAttribute("aria-expanded"), "true");
    const first = await focused(page);
    assert.match(first, /^asr-item-dovize_member-/);
    await page.keyboard.press("ArrowDown");
    const second = await focused(page);
    assert.notEqual(second, first);
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(page), first);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(page), "asr-chooser-trigger");
    // Enter on an item chooses it and closes the menu.
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("ArrowDown");
    const chosen = await focused(page);
    await page.keyboard.press("Enter");
    await menu.waitFor({ state: "detached" });
    await settle(page);
    assert.equal((await calls(page, "save_config")).at(-1).args.config.asr.dovize_member.model, chosen.replace("asr-item-dovize_member-", ""));
    assert.equal(await focused(page), "asr-chooser-trigger");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("moves through the chat's model menu with the arrows and closes it on Escape", async () => {
    const { page, problems } = await openMainAt(browser.context, "chat", {
      config: { ...SIGNED_IN, ai: { chat: { provider: "dovize_member", model: "dovize-advanced" }, providers: { local_codex: { enabled: true, model: "gpt-5.5:medium" } } } },
      replies: { load_chat_session: { ok: true, value: { messages: [] } } },
    });
    await page.getByTestId("chat-page").waitFor();
    const trigger = page.getByTestId("chat-model-trigger");
    await trigger.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByTestId("chat-model-menu");
    await menu.waitFor();
    const items = await menu.locator("button").evaluateAll((list) => list.map((b) => b.getAttribute("data-testid")));
    assert.ok(items.length > 2, items.join());
    assert.equal(await focused(page), items[0]);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(page), items[1]);
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await focused(page), items.at(-1), "wraps to the last");
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    assert.equal(await focused(page), "chat-model-trigger");
    await page.keyboard.press("Enter");
    await menu.waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await menu.waitFor({ state: "detached" });
    await settle(page);
    assert.equal((await calls(page, "save_config")).at(-1).args.source, "chat.model_select");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("types into the language picker's search box, moves with the arrows and closes on Escape", async () => {
    const { page, problems } = await openMain(browser.context);
    await dispatch(page, "navigate-to-page", { page: "settings", section: "system" });
    const trigger = page.getByTestId("language-trigger");
    await trigger.waitFor();
    await trigger.focus();
    await page.keyboard.press("Enter");
    await page.getByTestId("language-dropdown").waitFor();
    assert.equal(await focused(page), "language-search");
    await page.keyboard.type("kor");
    assert.equal(await page.getByTestId("language-search").inputValue(), "kor");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(page), "lang-ko");
    // A letter typed on an item goes into the search box.
    await page.keyboard.press("e");
    assert.equal(await focused(page), "language-search");
    assert.equal(await page.getByTestId("language-search").inputValue(), "kore");
    await page.keyboard.press("Escape");
    await page.getByTestId("language-dropdown").waitFor({ state: "detached" });
    assert.equal(await focused(page), "language-trigger");
    // Opened again: the arrows from the box, Enter chooses.
    await page.keyboard.press("Enter");
    await page.getByTestId("language-dropdown").waitFor();
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(page), "lang-ko");
    await page.keyboard.press("Enter");
    await page.getByTestId("language-dropdown").waitFor({ state: "detached" });
    await page.clock.runFor(600);
    await settle(page);
    assert.equal((await calls(page, "save_config")).at(-1).args.config.language, "ko");
    assert.equal(await focused(page), "language-trigger");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("asks inside the picker for a language the on-device model refuses, by keys alone", async () => {
    const { page } = await openMain(browser.context, { get_config: { ok: true, value: { theme: "light", language: "en", unified_hotkey_mode: "ShortPressRecord", asr: { provider: "local_parakeet" } } } });
    await dispatch(page, "navigate-to-page", { page: "settings", section: "system" });
    await page.getByTestId("language-trigger").focus();
    await page.keyboard.press("Enter");
    await page.keyboard.type("korean");
    assert.equal(await page.getByTestId("lang-ko").locator(".tag").textContent(), "not supported by the current model");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.getByTestId("language-switch").waitFor();
    await settle(page);
    assert.equal(await focused(page), "language-switch-confirm");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await page.getByTestId("language-search").waitFor();
    await settle(page);
    assert.equal(await focused(page), "language-search", "Cancel goes back to the list");
    await page.close();
  });
});
