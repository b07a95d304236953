import { describe, expect, it } from "vitest";
import { BACKEND_RECOGNISERS } from "./backendRecognisers";
import { afterRecogniserChange, removeCustomAsr, removeCustomLlm, selectRecogniser, setAdvancedModel, speechSectionFromForm } from "../../src/pages/main/models/selection";

describe("recogniser choice", () => {
  it("writes the provider's model and what follows the save", () => {
    const table: Array<[Record<string, unknown>, string, string | undefined, Record<string, unknown>, { unload: boolean; warmup: boolean }]> = [
      [{ provider: "local_parakeet", parakeet_model: "parakeet-tdt-0.6b-v3-int8" }, "local_parakeet", "parakeet-tdt-0.6b-v2-int8", { parakeet_model: "parakeet-tdt-0.6b-v2-int8", local_parakeet_enabled: true }, { unload: false, warmup: true }],
      [{ provider: "local" }, "soniox", "stt-rt-v5", { provider: "soniox" }, { unload: true, warmup: false }],
      [{ provider: "soniox" }, "local", undefined, { local_enabled: true }, { unload: false, warmup: true }],
      [{ provider: "local_parakeet" }, "local_parakeet", "parakeet-tdt-0.6b-v3-int8", { provider: "local_parakeet" }, { unload: false, warmup: false }],
    ];
    for (const [asr, provider, model, expected, after] of table) {
      const before = { asr };
      const next = selectRecogniser(before, BACKEND_RECOGNISERS, provider, model);
      expect(next["asr"], provider).toMatchObject(expected);
      expect(afterRecogniserChange(before, next), provider).toEqual(after);
    }
    const soniox = selectRecogniser({}, BACKEND_RECOGNISERS, "soniox", "stt-rt-v5")["asr"] as Record<string, Record<string, unknown>>;
    expect(soniox["soniox"]?.["endpoint"]).toMatch(/^wss:\/\/.*\/transcribe-websocket$/);
  });

  it("removes empty form values and deletes custom providers from their slots", () => {
    expect(speechSectionFromForm(BACKEND_RECOGNISERS, "aliyun_qwen", { api_key: "old", model: "m", enabled: true }, { api_key: "  ", model: " fun-asr-realtime " })).toEqual({ model: "fun-asr-realtime", enabled: true });
    const asr = removeCustomAsr({ asr: { provider: "c1", custom_providers: [{ id: "c1", name: "A" }, { id: "c2", name: "B" }] } }, "c1")["asr"];
    expect(asr).toEqual({ provider: "local", custom_providers: [{ id: "c2", name: "B" }] });
    const ai = removeCustomLlm({ ai: { correction: { provider: "p1", enabled: true }, input_assistant: { provider: "p1", model: "m" }, providers: { custom_providers: [{ id: "p1", name: "P" }] } } }, "p1")["ai"];
    expect(ai).toEqual({ correction: { provider: "none", enabled: true }, input_assistant: { provider: "none" }, providers: { custom_providers: [] } });
    expect(setAdvancedModel({ ai: { input_assistant: { provider: "local_codex", model: "gpt:high", reasoning_effort: "high", service_tier: "fast", use_screenshot: true } } }, "openai", "gpt-5.5")["ai"]).toEqual({
      input_assistant: { provider: "openai", model: "gpt-5.5", use_screenshot: true },
    });
  });
});
