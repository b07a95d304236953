// The Models page against the stub: recognisers, language models and the
// on-device downloads.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, openMainAt, RECOGNISERS, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1280, height: 900 } });

const SIGNED_IN = { auth: { user: { id: "u1", displayName: "Ada" } } };

// The Models page through its sidebar entry, with the download commands answered.
async function openModels(config, extra = {}) {
  const opened = await openMainAt(browser.context, "model", {
    config,
    replies: {
      get_available_ai_providers: { ok: true, value: [] },
      get_model_download_state: { ok: true, value: { model_type: "", stage: "idle", progress: 0 } },
      unload_models: { ok: true, value: null },
      warmup_model: { ok: true, value: null },
      start_model_download: { ok: true, value: null },
      pause_model_download: { ok: true, value: null },
      delete_model: { ok: true, value: null },
      get_model_directory: { ok: true, value: "/data/models/sensevoice-small" },
      ...extra,
    },
  });
  await opened.page.getByTestId("models-page").waitFor();
  await settle(opened.page);
  return opened;
}

const lastSave = async (page) => (await calls(page, "save_config")).at(-1)?.args.config;

describe("speech recognition", () => {
  it("shows Not configured for SenseVoice without files and binds the maker's fast model", async () => {
    const { page, problems } = await openModels({ ...SIGNED_IN, asr: { provider: "local" } });
    const trigger = page.getByTestId("asr-chooser-trigger");
    assert.equal(await trigger.textContent(), "Not configured");
    assert.match(await trigger.getAttribute("class"), /warning/);
    await screenshot(page, "main-models");
    await trigger.click();
    await page.getByTestId("asr-item-dovize_member-dovize-asr").click();
    await settle(page);
    const saved = await lastSave(page);
    assert.equal(saved.asr.provider, "dovize_member");
    assert.deepEqual([saved.ai.correction.provider, saved.ai.providers.dovize_member.model], ["dovize_member", "dovize-fast"]);
    assert.equal((await calls(page, "unload_models")).length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("warms up on a Parakeet model change", async () => {
    const ready = { ok: true, value: { downloaded: true } };
    const { page } = await openModels({ asr: { provider: "local_parakeet", parakeet_model: "parakeet-tdt-0.6b-v3-int8" } }, { check_model_status: ready });
    await page.getByTestId("asr-chooser-trigger").click();
    await page.getByTestId("asr-item-local_parakeet-parakeet-tdt-0.6b-v2-int8").click();
    await settle(page);
    assert.equal((await lastSave(page)).asr.parakeet_model, "parakeet-tdt-0.6b-v2-int8");
    assert.deepEqual((await calls(page, "warmup_model")).map((c) => c.args), [{ language: "en" }]);
    assert.equal((await calls(page, "unload_models")).length, 0);
    await page.close();
  });

  it("removes an emptied key and opens MiMo on the token plan", async () => {
    const { page } = await openModels({ asr: { soniox: { api_key: "sk-1", model: "stt-rt-v5" }, mimo: { endpoint: "https://token-plan.example/v1", token_plan_api_key: "tp" } } });
    await page.getByTestId("asr-card-soniox").click();
    await page.getByTestId("api-key").fill("");
    await page.clock.runFor(600);
    await settle(page);
    const soniox = (await lastSave(page)).asr.soniox;
    assert.equal("api_key" in soniox, false);
    assert.match(soniox.endpoint, /\/transcribe-websocket$/);
    await screenshot(page, "main-models-soniox");
    await page.getByTestId("dialog-close").click();
    await page.getByTestId("more-asr").click();
    await page.getByTestId("asr-card-mimo").click();
    assert.match(await page.getByTestId("mimo-token_plan").getAttribute("class"), /selected/);
    assert.equal(await page.getByTestId("api-key").inputValue(), "tp");
    await page.close();
  });

  it("drops a custom provider closed without models and runs a single-model test without the picker", async () => {
    const { page } = await openModels({ asr: { elevenlabs: { api_key: "el" } } }, { test_asr_performance: { ok: true, value: JSON.stringify({ audio_duration_secs: 3.456, transcription_text: "hello", transcription_time_secs: 0.5 }) } });
    await page.getByTestId("add-asr-provider").click();
    await page.getByTestId("speech-dialog").waitFor();
    await page.getByTestId("dialog-close").click();
    await page.clock.runFor(600);
    await settle(page);
    assert.deepEqual((await lastSave(page)).asr.custom_providers, []);
    await page.getByTestId("asr-card-openai_realtime").click();
    await page.getByTestId("run-speed-test").click();
    await page.getByTestId("speed-result").waitFor();
    assert.equal(await page.getByTestId("model-picker").count(), 0);
    assert.match(await page.getByTestId("speed-result").textContent(), /3\.46s audio recognition result: hello/);
    assert.equal((await calls(page, "test_asr_performance")).at(-1).args.config.asr.provider, "openai_realtime");
    await screenshot(page, "main-models-speed-test");
    await page.getByTestId("dialog-close").click();
    // ElevenLabs has two models: the picker opens.
    await page.getByTestId("asr-card-elevenlabs").click();
    await page.getByTestId("run-speed-test").click();
    await page.getByTestId("model-picker").waitFor();
    await screenshot(page, "main-models-picker");
    // Escape closes the layer on top only: the picker, then the dialog.
    await page.keyboard.press("Escape");
    await page.getByTestId("model-picker").waitFor({ state: "detached" });
    assert.equal(await page.getByTestId("speech-dialog").isVisible(), true);
    await page.keyboard.press("Escape");
    await page.getByTestId("speech-dialog").waitFor({ state: "detached" });
    await page.close();
  });

  it("deleting the custom provider in use sets local", async () => {
    const custom = { id: "custom_asr_provider_1", name: "Mine", api_key: "k", endpoint: "http://x", models: ["m1"], model: "m1" };
    const { page } = await openModels({ asr: { provider: custom.id, custom_providers: [custom] } });
    await page.getByTestId(`asr-card-${custom.id}`).click();
    await page.getByTestId("delete-provider").click();
    await settle(page);
    const asr = (await lastSave(page)).asr;
    assert.deepEqual([asr.provider, asr.custom_providers], ["local", []]);
    await page.close();
  });
});

describe("recognisers from the back end", () => {
  // A recogniser the pages know of only from the back end's answer.
  const ACME = {
    id: "acme", name: "Acme Speech", name_zh: "Acme 语音", group: "main", badges: [], member: false, section: "acme",
    fields: ["api_key", "model"], placeholders: { api_key: "Enter Acme API Key" }, vendor_credit: "Acme",
    fixed_endpoint: "wss://acme.example/v1/live", help_url: "https://acme.example/keys", docs_url: null,
    default_model: "acme-2", models: [{ id: "acme-2", name: "Acme Two", recommended: true }],
  };

  it("draws a card, a form, a chooser group and a speed test credit from the entry alone", async () => {
    const { page, problems } = await openModels({}, {
      get_asr_provider_catalogue: { ok: true, value: [...RECOGNISERS, ACME] },
      "plugin:opener|open_url": { ok: true, value: null },
      test_asr_performance: { ok: true, value: JSON.stringify({ audio_duration_secs: 1, transcription_text: "hi", transcription_time_secs: 0.2 }) },
    });
    assert.equal((await calls(page, "get_asr_provider_catalogue")).length, 1);
    const card = page.getByTestId("asr-card-acme");
    assert.match(await card.textContent(), /Acme Speech/);
    // The main list in the answer's order: the new one after Soniox.
    const cards = await page.getByTestId("asr-providers").locator(".provider-grid").first().locator("[data-testid^='asr-card-']").evaluateAll((els) => els.map((e) => e.getAttribute("data-testid")));
    assert.deepEqual(cards, ["asr-card-dovize_member", "asr-card-local_parakeet", "asr-card-openai_realtime", "asr-card-elevenlabs", "asr-card-soniox", "asr-card-acme"]);
    await card.click();
    const dialog = page.getByTestId("speech-dialog");
    assert.equal(await dialog.getByRole("heading").first().textContent(), "Acme Speech Settings");
    assert.equal(await page.getByTestId("api-key").getAttribute("placeholder"), "Enter Acme API Key");
    assert.equal(await page.getByTestId("model-acme-2").getByTestId("set-default").isDisabled(), true);
    await page.getByTestId("get-key").click();
    await settle(page);
    assert.deepEqual((await calls(page, "plugin:opener|open_url")).map((c) => c.args.url), ["https://acme.example/keys"]);
    await page.getByTestId("api-key").fill(" ak ");
    await page.clock.runFor(600);
    await settle(page);
    // Its own section, with the default model and the fixed endpoint.
    assert.deepEqual((await lastSave(page)).asr.acme, { model: "acme-2", api_key: "ak", endpoint: "wss://acme.example/v1/live" });
    await page.getByTestId("model-acme-2").getByTestId("set-default").click();
    await settle(page);
    assert.equal((await lastSave(page)).asr.provider, "acme");
    await page.getByTestId("run-speed-test").click();
    await page.getByTestId("speed-result").waitFor();
    assert.match(await page.getByTestId("speed-result").textContent(), /Powered by Acme/);
    await screenshot(page, "main-models-backend-only-recogniser");
    await page.getByTestId("dialog-close").click();
    await page.getByTestId("asr-chooser-trigger").click();
    assert.equal(await page.getByTestId("asr-item-acme-acme-2").textContent(), "Acme Two✓");
    assert.equal(await page.getByTestId("asr-chooser-trigger").textContent(), "Acme Two");
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("language models", () => {
  it("lists every provider when the list fails and leaves Ollama out until enabled", async () => {
    const { page } = await openModels({ corrector_openai_api_key: "sk", ai: { providers: { ollama: { model: "llama3" } } } }, { get_available_ai_providers: { ok: false, error: "down" } });
    assert.equal(await page.getByTestId("llm-card-gemini").count(), 1);
    assert.match(await page.getByTestId("llm-card-openai").textContent(), /Configured/);
    await page.getByTestId("fast-chooser-trigger").click();
    assert.equal(await page.getByTestId("fast-item-ollama-llama3").count(), 0);
    assert.equal(await page.getByTestId("fast-item-openai-gpt-5.4-mini").count(), 1);
    await page.close();
  });

  it("shows the member flash notice while the recogniser is another", async () => {
    const { page } = await openModels({ ...SIGNED_IN, asr: { provider: "soniox", soniox: { api_key: "s" } }, ai: { correction: { provider: "openai" }, providers: { openai: { api_key: "k" } } } });
    await page.getByTestId("fast-chooser-trigger").click();
    await page.getByTestId("fast-item-dovize_member-dovize-fast").click();
    await page.getByTestId("flash-notice").waitFor();
    await page.clock.runFor(600);
    await settle(page);
    assert.equal((await calls(page, "save_config")).length, 0);
    await page.close();
  });

  it("asks for the key before setting a slot, verifies, and deletes a custom provider from both slots", async () => {
    const custom = { id: "custom_provider_1", name: "Mine", endpoint: "http://127.0.0.1:9/v1", models: ["m1"] };
    const { page } = await openModels({ ai: { correction: { provider: custom.id }, input_assistant: { provider: custom.id, model: "m1" }, providers: { custom_providers: [custom] } } }, { test_ai_correction: { ok: true, value: "ok" } });
    await page.getByTestId("llm-card-deepseek").click();
    await page.getByTestId("llm-model-deepseek-v4-flash").getByTestId("set-fast").click();
    await page.getByTestId("key-notice").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "api-key");
    await page.getByTestId("api-key").fill("sk-d");
    assert.equal(await page.getByTestId("key-notice").count(), 0);
    await page.getByTestId("verify").click();
    await page.getByTestId("model-picker").waitFor();
    await page.getByTestId("picker-start").click();
    await page.getByTestId("verify").filter({ hasText: "Verified" }).waitFor();
    const test = (await calls(page, "test_ai_correction")).at(-1).args;
    assert.equal(test.testText, "AI voice input is four times faster than typing");
    assert.deepEqual(test.config.ai.correction, { provider: "deepseek", enabled: true });
    await page.clock.runFor(5100);
    await page.getByTestId("verify").filter({ hasText: "Verify" }).waitFor();
    await page.getByTestId("dialog-close").click();
    await page.getByTestId(`llm-card-${custom.id}`).click();
    await page.getByTestId("delete-provider").click();
    await settle(page);
    const ai = (await lastSave(page)).ai;
    assert.equal(ai.correction.provider, "none");
    assert.deepEqual(ai.input_assistant, { provider: "none" });
    await page.close();
  });

  it("loads OpenRouter endpoints once and retries after a failure", async () => {
    const { page } = await openModels({ ai: { providers: { openrouter: { api_key: "or", custom_models: ["x/y"] } } } }, { list_openrouter_model_endpoints: { ok: false, error: "offline" } });
    await page.getByTestId("llm-card-openrouter").click();
    const card = page.getByTestId("llm-model-x/y");
    await card.getByTestId("route-mode").selectOption("only");
    await card.getByTestId("route-error").waitFor();
    assert.equal(await card.getByTestId("route-error").textContent(), "Failed to load providers");
    await setReply(page, "list_openrouter_model_endpoints", { ok: true, value: [{ tag: "deep-infra/fp8", provider_name: "DeepInfra", latency_last_30m: { p50: 420 } }] });
    await card.getByTestId("route-provider").focus();
    await page.getByText("DeepInfra · 0.42s").waitFor({ state: "attached" });
    await card.getByTestId("route-mode").focus();
    await card.getByTestId("route-provider").focus();
    await settle(page);
    assert.equal((await calls(page, "list_openrouter_model_endpoints")).length, 2);
    await screenshot(page, "main-models-openrouter");
    await page.close();
  });
});

describe("dialog look", () => {
  // Buttons that still wear the browser's own grey face.
  const greyButtons = (page) => page.evaluate(() => [...document.querySelectorAll("button")]
    .filter((b) => b.offsetParent && getComputedStyle(b).borderTopStyle === "outset")
    .map((b) => b.textContent.trim()));

  it("draws every button in the house style, the key's eye as an icon and Verify level with the key, in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      const { page, problems } = await openModels({ theme });
      assert.deepEqual(await greyButtons(page), [], "the page");
      await page.getByTestId("llm-card-deepseek").click();
      await page.getByTestId("llm-dialog").waitFor();
      await settle(page);
      assert.deepEqual(await greyButtons(page), [], "the key dialog");
      const eye = page.getByTestId("key-eye");
      assert.equal(await eye.locator("svg").count(), 1);
      assert.equal((await eye.textContent()).trim(), "", "no emoji the fonts may lack");
      assert.equal(await eye.getAttribute("aria-label"), "Show key");
      await eye.click();
      assert.equal(await page.getByTestId("api-key").getAttribute("type"), "text");
      const input = await page.getByTestId("api-key").boundingBox();
      const verify = await page.getByTestId("verify").boundingBox();
      assert.ok(Math.abs(input.y + input.height - (verify.y + verify.height)) <= 1, `${JSON.stringify(input)} ${JSON.stringify(verify)}`);
      assert.ok(Math.abs(input.height - verify.height) <= 2, `${input.height} ${verify.height}`);
      await screenshot(page, `main-models-key-dialog-${theme}`);
      await page.keyboard.press("Escape");
      await page.getByTestId("asr-card-elevenlabs").click();
      await page.getByTestId("speech-dialog").waitFor();
      await settle(page);
      assert.deepEqual(await greyButtons(page), [], "the speech dialog");
      await screenshot(page, `main-models-speech-dialog-${theme}`);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });
});

describe("dialog texts", () => {
  it("says what holds: the maker's recogniser signed out and in, Parakeet not downloaded but on, a custom provider's whole name", async () => {
    for (const [config, panel, pill] of [[SIGNED_IN, "Active. No API key needed, works out of the box.", "Enabled"], [{}, "No API key needed: sign in to use it.", "Sign in to use"]]) {
      const { page } = await openModels(config);
      await page.getByTestId("asr-card-dovize_member").click();
      const dialog = page.getByTestId("speech-dialog");
      await dialog.waitFor();
      assert.equal(await dialog.getByTestId("member-panel").textContent(), panel);
      assert.equal(await dialog.getByTestId("enable-pill").textContent(), pill);
      await page.close();
    }
    const { page, problems } = await openModels({});
    // Parakeet's switch is on by default: the download state stands beside it, not as its label.
    await page.getByTestId("asr-card-local_parakeet").click();
    const parakeet = page.getByTestId("local-dialog-local_parakeet");
    await parakeet.waitFor();
    assert.equal(await parakeet.getByTestId("dialog-state").textContent(), "Not downloaded");
    assert.equal(await parakeet.getByTestId("enable-pill").textContent(), "Enabled");
    assert.equal(await parakeet.getByTestId("enable-switch").locator("input").isChecked(), true);
    await screenshot(page, "main-models-parakeet-not-downloaded");
    await page.keyboard.press("Escape");
    await page.getByTestId("add-asr-provider").click();
    const name = page.getByTestId("provider-name");
    await name.waitFor();
    assert.equal(await name.inputValue(), "Custom speech recognition provider");
    const fits = await name.evaluate((el) => el.scrollWidth <= el.clientWidth);
    assert.equal(fits, true, "the whole name shows");
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("local models", () => {
  it("maps the download stages, resumes a paused download and ignores other models' events", async () => {
    const status = { ok: true, value: { downloaded: false, partial_progress: 37 } };
    const { page } = await openModels({ asr: { provider: "" } }, { check_model_status: status, open_model_directory: { ok: true, value: null } });
    await page.getByTestId("more-asr").click();
    await page.getByTestId("asr-card-local").click();
    const state = page.getByTestId("local-state");
    assert.equal(await state.getAttribute("data-state"), "paused");
    assert.equal(await page.getByTestId("download-amount").textContent(), "85 / 230 MB");
    assert.equal(await page.getByTestId("download-progress").locator(".download-title").textContent(), "Paused");
    assert.equal(await page.getByTestId("download-progress").locator("progress").getAttribute("value"), "37");
    await screenshot(page, "main-models-sensevoice-paused");
    await page.getByTestId("download-resume").click();
    assert.deepEqual((await calls(page, "start_model_download")).map((c) => c.args), [{ modelType: "sensevoice-small", source: "model-page" }]);
    await dispatch(page, "model-download-status", { modelType: "parakeet-tdt-0.6b-v3-int8", stage: "error", progress: 5 });
    await settle(page);
    assert.equal(await state.getAttribute("data-state"), "downloading");
    await screenshot(page, "main-models-sensevoice-downloading");
    await dispatch(page, "model-download-status", { modelType: "sensevoice-small", stage: "error" });
    await page.getByTestId("download-retry").filter({ hasText: "Retry (37%)" }).waitFor();
    await screenshot(page, "main-models-sensevoice-error");
    await dispatch(page, "model-download-status", { modelType: "sensevoice-small", stage: "idle" });
    await page.getByTestId("download-model").waitFor();
    await screenshot(page, "main-models-sensevoice-none");
    // Ready with no recogniser chosen selects SenseVoice and warms it up.
    await dispatch(page, "model-download-status", { modelType: "sensevoice-small", stage: "completed", progress: 100 });
    await page.getByTestId("model-path").waitFor();
    await settle(page);
    assert.equal((await lastSave(page)).asr.provider, "local");
    assert.equal((await calls(page, "warmup_model")).length, 1);
    assert.equal(await page.getByTestId("model-path").inputValue(), "/data/models/sensevoice-small");
    await screenshot(page, "main-models-sensevoice-ready");
    // "Open Folder" under the path opens that folder, the model's own.
    await page.getByTestId("open-model-folder").click();
    await settle(page);
    assert.deepEqual((await calls(page, "open_model_directory")).map((c) => c.args), [{ modelType: "sensevoice-small" }]);
    await page.close();
  });

  it("names the files this build cannot download and where they go, and still downloads the model", async () => {
    const folder = "/home/ada/.config/Dovize/models/sensevoice-small";
    const lacking = { ok: true, value: { downloaded: false, size_bytes: 0, path: null, download_progress: null, missing_files: ["tokens.json", "config.yaml"], files_dir: folder } };
    const { page, problems } = await openModels({ asr: { provider: "local" } }, { check_model_status: lacking, open_model_directory: { ok: true, value: null } });
    await page.getByTestId("more-asr").click();
    await page.getByTestId("asr-card-local").click();
    const notice = page.getByTestId("missing-files");
    await notice.waitFor();
    assert.equal(await page.getByTestId("missing-files-title").textContent(), "Missing files: tokens.json, config.yaml");
    assert.match(await notice.textContent(), /This build cannot download these files\. Put the files published with the SenseVoice Small model into this folder/);
    assert.equal(await page.getByTestId("missing-files-folder").inputValue(), folder);
    // The model itself downloads as before.
    assert.equal(await page.getByTestId("download-model").textContent(), "Download model (200+ MB)");
    await screenshot(page, "main-models-missing-files");
    await page.getByTestId("missing-files-open").click();
    await settle(page);
    // The model's own folder, where the files go, not the models folder above it.
    assert.deepEqual((await calls(page, "open_model_directory")).map((c) => c.args), [{ modelType: "sensevoice-small" }]);
    await page.getByTestId("download-model").click();
    assert.deepEqual((await calls(page, "start_model_download")).map((c) => c.args), [{ modelType: "sensevoice-small", source: "model-page" }]);
    // The download ends in the back end's verification error for the two files:
    // the page says so instead of blaming the connection.
    await dispatch(page, "model-download-status", { modelType: "sensevoice-small", stage: "error", progress: 0, message: "Model verification failed", inProgress: false, error: `Missing required files: tokens.json and config.yaml. This build does not include them: put the files published with the SenseVoiceSmall model into ${folder}` });
    await page.getByTestId("download-retry").waitFor();
    await settle(page);
    assert.equal(await page.getByTestId("download-failed").textContent(), "The download finished, but the model cannot be used until the missing files are in place.");
    assert.equal(await notice.isVisible(), true);
    await screenshot(page, "main-models-missing-files-error");
    // A network failure still reads as one.
    await dispatch(page, "model-download-status", { modelType: "sensevoice-small", stage: "error", progress: 40, error: "Connection failed" });
    await settle(page);
    assert.equal(await page.getByTestId("download-failed").textContent(), "Download failed. Check your connection and try again. Finished parts are kept.");
    // The user put the files in place: checking again clears the notice.
    await setReply(page, "check_model_status", { ok: true, value: { downloaded: false, size_bytes: 0, path: null, download_progress: null } });
    await page.getByTestId("missing-files-recheck").click();
    await notice.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("says SenseVoice is the default in use while its files are there and its switch was never set", async () => {
    // A newcomer's settings: no recogniser chosen, no switch stored.
    const { page, problems } = await openModels({ asr: { provider: "" } }, { check_model_status: { ok: true, value: { downloaded: true } } });
    assert.equal(await page.getByTestId("asr-chooser-trigger").textContent(), "SenseVoice SmallLocal");
    await page.getByTestId("asr-chooser-trigger").click();
    assert.equal(await page.getByTestId("asr-item-local-sensevoice-small").count(), 1);
    await page.getByTestId("asr-chooser-trigger").click();
    await page.getByTestId("more-asr").click();
    const card = page.getByTestId("asr-card-local");
    assert.equal(await card.getByTestId("card-state").textContent(), "In use: the default recogniser");
    assert.doesNotMatch(await card.textContent(), /Not configured/);
    await card.click();
    const dialog = page.getByTestId("local-dialog-local");
    assert.equal(await dialog.getByTestId("enable-pill").textContent(), "In use: the default recogniser");
    assert.equal(await dialog.getByTestId("enable-switch").locator("input").isChecked(), true);
    assert.equal(await dialog.getByTestId("enable-switch").locator("input").isDisabled(), true);
    await screenshot(page, "main-models-default-in-use");
    await page.getByTestId("dialog-close").click();
    // Another recogniser chosen: the card is SenseVoice's own again.
    await page.close();
    const other = await openModels({ ...SIGNED_IN, asr: { provider: "dovize_member" } }, { check_model_status: { ok: true, value: { downloaded: true } } });
    await other.page.getByTestId("more-asr").click();
    assert.equal(await other.page.getByTestId("asr-card-local").getByTestId("card-state").textContent(), "Not configured");
    assert.deepEqual(problems, []);
    await other.page.close();
  });

  it("deleting the default SenseVoice while signed out leaves Not configured", async () => {
    const { page } = await openModels({ asr: { provider: "local", local_enabled: true } }, { check_model_status: { ok: true, value: { downloaded: true } } });
    assert.equal(await page.getByTestId("asr-chooser-trigger").textContent(), "SenseVoice SmallLocal");
    await page.getByTestId("more-asr").click();
    await page.getByTestId("asr-card-local").click();
    await page.getByTestId("delete-sensevoice").click();
    await page.getByTestId("delete-confirm-yes").click();
    await settle(page);
    assert.deepEqual((await calls(page, "delete_model")).map((c) => c.args), [{ modelType: "sensevoice-small" }]);
    assert.equal((await lastSave(page)).asr.provider, "");
    await page.getByTestId("dialog-close").click();
    assert.equal(await page.getByTestId("asr-chooser-trigger").textContent(), "Not configured");
    await page.close();
  });
});
