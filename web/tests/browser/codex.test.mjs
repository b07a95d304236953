// The coding-agent provider dialogs against the stub: readiness, enabling,
// sign-in, the model list and what the dialog saves.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, openMainAt, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1280, height: 900 } });

const READY = { available: true, can_start_app_server: true, message: "", failure_kind: null, command: "/usr/local/bin/codex", version: "codex-cli 0.99.0" };

async function openCodex(id, { config = {}, replies = {} } = {}) {
  const opened = await openMainAt(browser.context, "model", {
    config,
    replies: {
      get_available_ai_providers: { ok: true, value: [] },
      get_model_download_state: { ok: true, value: { model_type: "", stage: "idle", progress: 0 } },
      check_local_codex_runtime: { ok: true, value: READY },
      start_local_codex_runtime_probe: { ok: true, value: READY },
      get_local_codex_account: { ok: true, value: { signed_in: false, email: null, plan_type: null, message: "" } },
      test_local_codex_model: { ok: true, value: null },
      "plugin:opener|open_url": { ok: true, value: null },
      ...replies,
    },
  });
  const { page } = opened;
  await page.getByTestId("models-page").waitFor();
  await page.getByTestId(`llm-card-${id}`).click();
  await page.getByTestId("llm-dialog").waitFor();
  await settle(page);
  return opened;
}
const lastConfig = async (page) => (await calls(page, "save_config")).at(-1)?.args.config;

describe("local Codex", () => {
  it("keeps the switch off when no program is found and shows the failure text", async () => {
    const { page, problems } = await openCodex("local_codex", { replies: { start_local_codex_runtime_probe: { ok: true, value: { available: false, can_start_app_server: false, failure_kind: "not_found", message: "未找到" } } } });
    assert.equal((await calls(page, "check_local_codex_runtime")).length, 0, "no check while switched off");
    assert.equal(await page.getByTestId("codex-pill").textContent(), "Not checked ↻");
    await page.getByTestId("enable-switch").locator("input").click();
    await settle(page);
    assert.deepEqual((await calls(page, "start_local_codex_runtime_probe")).map((c) => c.args), [{ authMode: "system" }]);
    assert.equal(await page.getByTestId("codex-message").textContent(), "No usable Codex CLI was found.");
    assert.equal(await page.getByTestId("enable-switch").locator("input").isChecked(), false);
    assert.equal((await calls(page, "save_config")).filter((c) => c.args.config.ai?.providers?.local_codex?.enabled === true).length, 0);
    assert.equal(await page.getByTestId("verify").isDisabled(), true);
    await screenshot(page, "codex-local-unavailable");
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("checks an enabled provider on opening, shows Chinese messages as the generic failure, and verifies a model", async () => {
    const config = { ai: { providers: { local_codex: { enabled: true, model: "gpt-5.5:HIGH" } } } };
    const { page } = await openCodex("local_codex", { config, replies: { check_local_codex_runtime: { ok: false, error: "" } } });
    assert.equal(await page.getByTestId("codex-message").textContent(), "Local Codex connection check failed");
    await setReply(page, "start_local_codex_runtime_probe", { ok: true, value: { available: false, message: "启动失败" } });
    await page.getByTestId("codex-pill").click();
    await settle(page);
    assert.equal(await page.getByTestId("codex-message").textContent(), "Local Codex connection check failed");
    await setReply(page, "start_local_codex_runtime_probe", { ok: true, value: READY });
    await page.getByTestId("codex-pill").click();
    await settle(page);
    assert.equal(await page.getByTestId("codex-pill").textContent(), "Available ↻");
    assert.equal(await page.getByTestId("codex-command").textContent(), "/usr/local/bin/codex");
    assert.equal(await page.getByTestId("codex-effort").inputValue(), "high");
    await page.getByTestId("verify").click();
    await page.getByTestId("model-picker").waitFor();
    await page.getByTestId("picker-start").click();
    await settle(page);
    assert.deepEqual((await calls(page, "test_local_codex_model")).map((c) => c.args), [{ model: "gpt-5.6-sol", reasoningEffort: "high", serviceTier: "priority", authMode: "system" }]);
    assert.equal(await page.getByTestId("verify").textContent(), "Verified");
    // The program's row starts with a drawn terminal icon, no keyboard glyph.
    assert.deepEqual(await page.getByTestId("codex-readiness").locator(".codex-row").evaluate((row) => [row.firstElementChild.tagName, row.textContent.includes("⌘")]), ["svg", false]);
    await screenshot(page, "codex-local-verified");
    await page.close();
  });

  it("holds the switch while the opening check runs and saves a manual proxy", async () => {
    const config = { ai: { providers: { local_codex: { enabled: true, model: "gpt-5.5:low" } } } };
    const { page } = await openCodex("local_codex", { config, replies: { check_local_codex_runtime: "pending" } });
    assert.equal(await page.getByTestId("codex-pill").textContent(), "Checking ↻");
    assert.equal(await page.getByTestId("enable-switch").locator("input").isDisabled(), true);
    assert.equal(await page.getByTestId("verify").isDisabled(), true);
    await page.getByTestId("proxy-manual").click();
    await page.getByTestId("proxy-url").fill("http://10.0.0.2:3128");
    await screenshot(page, "codex-local-checking-manual-proxy");
    await page.clock.runFor(600);
    await settle(page);
    assert.deepEqual((await lastConfig(page)).ai.codex_network, { proxy_mode: "manual", proxy_url: "http://10.0.0.2:3128", no_proxy: "127.0.0.1,localhost" });
    await page.close();
  });

  it("shows legacy profiles as custom models, drops them at the next save and carries the effort to ZI Vavev", async () => {
    const config = {
      ai: {
        input_assistant: { provider: "local_codex", model: "gpt-5.5", reasoning_effort: "low" },
        providers: { local_codex: { enabled: true, model: "old-model:low", local_codex_profiles: [{ model: "profile-model:medium" }] } },
      },
    };
    const { page } = await openCodex("local_codex", { config });
    const cards = await page.locator('[data-testid^="codex-model-"]').evaluateAll((els) => els.map((e) => e.dataset.testid.slice("codex-model-".length)));
    assert.deepEqual(cards, ["gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5", "profile-model", "old-model"]);
    assert.match(await page.getByTestId("codex-model-profile-model").textContent(), /Custom/);
    assert.match(await page.getByTestId("codex-model-old-model").textContent(), /Legacy setting/);
    assert.equal(await page.getByTestId("codex-model-gpt-5.5").getByTestId("advanced-badge").count(), 1);
    await page.getByTestId("codex-effort").selectOption("xhigh");
    await page.clock.runFor(600);
    await settle(page);
    const saved = await lastConfig(page);
    assert.deepEqual(saved.ai.providers.local_codex, { enabled: true, model: "old-model:xhigh", custom_models: ["profile-model"] });
    assert.equal(saved.ai.input_assistant.reasoning_effort, "xhigh");
    assert.deepEqual(saved.ai.codex_network, { proxy_mode: "auto", proxy_url: "http://127.0.0.1:7897", no_proxy: "127.0.0.1,localhost" });
    await page.close();
  });
});

describe("Codex OAuth", () => {
  it("reads the account, opens the verification page and reports a sign-in that did not finish", async () => {
    const { page } = await openCodex("codex_oauth", {
      replies: { start_local_codex_login: "pending" },
    });
    assert.equal(await page.getByTestId("codex-readiness").count(), 0);
    assert.deepEqual((await calls(page, "get_local_codex_account")).map((c) => c.args), [{ authMode: "managed" }]);
    assert.equal(await page.getByTestId("account-pill").textContent(), "Not signed in");
    assert.equal(await page.getByTestId("account-meta").textContent(), "Account status appears here after authorization");
    await screenshot(page, "codex-oauth-signed-out");
    await page.getByTestId("codex-sign-in").click();
    await settle(page);
    await dispatch(page, "local-codex-login-started", { auth_url: "https://auth.example/a", verification_url: "https://auth.example/device", user_code: "ABCD-1234" });
    await settle(page);
    assert.deepEqual((await calls(page, "plugin:opener|open_url")).map((c) => c.args.url), ["https://auth.example/device"]);
    assert.equal(await page.getByTestId("device-code").textContent(), "Authorization code ABCD-1234");
    assert.equal(await page.getByTestId("codex-sign-in").textContent(), "Waiting for authorization");
    await screenshot(page, "codex-oauth-signing-in");
    await page.close();
  });

  it("shows the not-completed text for a sign-in without success or error, and the account after a success", async () => {
    const { page } = await openCodex("codex_oauth", { replies: { start_local_codex_login: { ok: true, value: { success: false, error: null } } } });
    await page.getByTestId("codex-sign-in").click();
    await settle(page);
    assert.equal(await page.getByTestId("codex-error").textContent(), "Codex authorization was not completed");
    await setReply(page, "start_local_codex_login", { ok: true, value: { success: true, account: { signed_in: true, email: "ada@example.com", plan_type: "plus" } } });
    await page.getByTestId("codex-sign-in").click();
    await settle(page);
    assert.equal(await page.getByTestId("account-meta").textContent(), "ada@example.com · plus");
    assert.equal(await page.getByTestId("account-pill").textContent(), "Signed in");
    assert.equal(await page.getByTestId("codex-sign-out").count(), 1);
    await screenshot(page, "codex-oauth-signed-in");
    await page.close();
  });
});
