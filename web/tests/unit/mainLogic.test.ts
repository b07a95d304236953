import { describe, expect, it } from "vitest";
import { RESERVED_COMBINATIONS, keyNameFromCode, keysDisplay, problemTextKey, validateHotkey } from "../../src/pages/main/settings/hotkeys";
import { TABLES, lookup } from "../../src/runtime/i18n";
import { isValidProxyUrl } from "../../src/pages/main/settings/proxy";
import { LANGUAGES, filterLanguages, providerAcceptsLanguage } from "../../src/pages/main/settings/languages";
import { restoreStep, rewriteRoleLine, roleReady, hotkeyFallback } from "../../src/pages/main/onboarding/steps";
import { endpointOptionText } from "../../src/pages/main/models/openrouter";
import { NONE, combinedState, initialState, stageState } from "../../src/pages/main/models/download";
import { MODEL_PROVIDERS, requestUrlPreview } from "../../src/pages/main/models/catalog";

describe("hotkey keys", () => {
  it("maps physical key codes to key names", () => {
    const table: Array<[string, string | null]> = [
      ["ControlLeft", "LCtrl"], ["ControlRight", "RCtrl"], ["ShiftLeft", "LShift"], ["AltRight", "RAlt"],
      ["MetaLeft", "LWin"], ["OSRight", "RWin"], ["KeyA", "A"], ["Digit7", "Num7"], ["F24", "F24"], ["F25", null],
      ["ArrowUp", "UpArrow"], ["BracketLeft", "LeftBracket"], ["Backquote", "Backtick"], ["Semicolon", "Semicolon"],
      ["Numpad1", null], ["IntlBackslash", null], ["PrintScreen", "PrintScreen"],
    ];
    for (const [code, name] of table) expect(keyNameFromCode(code), code).toBe(name);
    expect(keysDisplay(["LCtrl", "LShift", "A"])).toBe("Left Ctrl + Left Shift + A");
  });

  it("checks a captured combination in order", () => {
    const table: Array<[string[], string | null, Record<string, string>?]> = [
      [[], "noKey"],
      [["LCtrl", "LShift", "LAlt", "A"], "tooManyKeys"],
      [["A"], "needModifier"],
      [["Num1", "B"], "needModifier"],
      [["LAlt", "RAlt"], "leftAndRight"],
      [["LCtrl"], "leftCtrlReserved"],
      [["RCtrl"], null],
      [["RAlt"], null],
      [["Space"], null],
      [["LCtrl", "LShift", "A"], null],
      [["LCtrl", "C"], "reserved", { shortcut: "Ctrl+C" }],
      [["RCtrl", "Equal"], "reserved", { shortcut: "Ctrl+=" }],
      [["LWin", "UpArrow"], "reserved", { shortcut: "Super+↑" }],
      [["LShift", "RCtrl", "Escape"], "reserved", { shortcut: "Ctrl+Shift+Esc" }],
      [["F5"], "reserved", { shortcut: "F5" }],
      [["LAlt", "LeftArrow"], "reserved", { shortcut: "Alt+←" }],
    ];
    for (const [keys, problem, params] of table) {
      const result = validateHotkey(keys);
      expect(result?.key ?? null, keys.join("+")).toBe(problem);
      if (params) expect(result?.params).toEqual(params);
    }
    expect(RESERVED_COMBINATIONS).toHaveLength(49);
    expect(new Set(RESERVED_COMBINATIONS).size).toBe(49);
    expect(validateHotkey(["RCtrl", "RShift"], ["RShift", "RCtrl"])?.key).toBe("usedByOtherMode");
    expect(validateHotkey(["RCtrl", "RShift"], ["RCtrl"])).toBeNull();
  });

  it("words every refusal for the platform, in both tables", () => {
    const problems = ["noKey", "tooManyKeys", "needModifier", "leftAndRight", "leftCtrlReserved", "reserved", "usedByOtherMode"];
    for (const table of Object.values(TABLES)) {
      for (const problem of problems) {
        for (const linux of [false, true]) {
          const key = problemTextKey(problem, linux);
          expect(lookup(table, key), key).not.toBe(key);
          // Linux never hears of Cmd, Option or the Windows system.
          if (linux) expect(lookup(table, key), key).not.toMatch(/Cmd|Option|Windows/);
        }
      }
    }
    // The texts that hold on Linux too stay the general ones.
    expect(problemTextKey("noKey", true)).toBe("settings.hotkey.errors.noKey");
    expect(problemTextKey("reserved", false)).toBe("settings.hotkey.errors.reserved");
  });
});

describe("proxy addresses", () => {
  it("accepts http(s) and socks with a port", () => {
    const table: Array<[string, boolean]> = [
      ["socks5://127.0.0.1", false],
      ["socks5://127.0.0.1:1080", true],
      ["socks5h://proxy.local:9050", true],
      ["socks5h://proxy.local", false],
      ["ftp://127.0.0.1:21", false],
      ["http://127.0.0.1", true],
      ["  https://user:pw@proxy.example:8443  ", true],
      ["127.0.0.1:7890", false],
      ["http://", false],
      ["", false],
    ];
    for (const [url, valid] of table) expect(isValidProxyUrl(url), url).toBe(valid);
  });
});

describe("recognition languages", () => {
  it("has 99 unique codes and the engines' sets", () => {
    expect(LANGUAGES).toHaveLength(99);
    expect(new Set(LANGUAGES.map((l) => l.code)).size).toBe(99);
    expect(LANGUAGES.find((l) => l.code === "zh-Hant")).toEqual({ code: "zh-Hant", native: "繁體中文", english: "Chinese (Traditional)" });
    expect(providerAcceptsLanguage("local_parakeet", "ko")).toBe(false);
    expect(providerAcceptsLanguage("local", "ko")).toBe(true);
    expect(providerAcceptsLanguage("local", "de")).toBe(false);
    expect(providerAcceptsLanguage("local_parakeet", "auto")).toBe(true);
    expect(providerAcceptsLanguage("openai_realtime", "yo")).toBe(true);
  });

  it("filters by code, English and own name; auto by its word and label", () => {
    const all = filterLanguages("", "Auto Detect");
    expect(all.showAuto).toBe(true);
    expect(all.common.map((l) => l.code)).toEqual(["en", "zh", "es", "fr", "de", "ja"]);
    expect(all.all).toHaveLength(93);
    expect(all.all[0]?.english).toBe("Afrikaans");
    expect(filterLanguages("한국", "Auto Detect").all.map((l) => l.code)).toEqual(["ko"]);
    expect(filterLanguages("UT", "Auto Detect").showAuto).toBe(true);
    expect(filterLanguages("detect", "Auto Detect").showAuto).toBe(true);
    const german = filterLanguages("deu", "Auto Detect");
    expect(german.showAuto).toBe(false);
    expect(german.common.map((l) => l.code)).toEqual(["de"]);
    const none = filterLanguages("zzzz", "Auto Detect");
    expect([none.showAuto, none.common.length, none.all.length]).toEqual([false, 0, 0]);
  });
});

describe("first run", () => {
  it("moves a stored step to the current layout", () => {
    const table: Array<[string | null, string | null, number]> = [
      ["5", "2", 6],
      ["3", "2", 3],
      ["3", null, 5],
      ["2", null, 2],
      ["4", "1", 6],
      ["9", "3", 0],
      ["6", "3", 6],
      ["5", null, 0],
      ["-1", "3", 0],
      ["1.5", "3", 0],
      [null, null, 0],
    ];
    for (const [index, version, expected] of table) expect(restoreStep(index, version), `${index}/${version}`).toBe(expected);
  });

  it("rewrites the first Role line and checks the role choice", () => {
    expect(rewriteRoleLine("# About me\nName: A\nRole: old\nRole: second", "Developer")).toBe("# About me\nName: A\nRole: Developer\nRole: second");
    expect(rewriteRoleLine("  - Role:   x y", "Sales")).toBe("  - Role: Sales");
    expect(rewriteRoleLine("No role here", "Sales")).toBe("No role here");
    expect(roleReady("other", "   ")).toBe(false);
    expect(roleReady("other", " pilot ")).toBe(true);
    expect(roleReady(null, "")).toBe(false);
    expect(roleReady("sales", "")).toBe(true);
  });

  it("gives Right Alt only when no shortcut exists", () => {
    expect(hotkeyFallback({})).toMatchObject({
      unified_hotkey: { keys: ["RAlt"], block_keys: true },
      unified_hotkey_mode: "ShortPressRecord",
      short_press_action: "VoiceInput",
      long_press_action: "VoiceAssistant",
    });
    expect(hotkeyFallback({ unified_hotkey_mode: "LongPressRecord", unified_hotkey: { keys: ["F8"] } })).toBeNull();
    expect(hotkeyFallback({ recording_hotkey: { keys: ["RCtrl"] } })).toBeNull();
    expect(hotkeyFallback({ unified_hotkey_mode: "ShortPressRecord", recording_hotkey: { keys: ["RCtrl"] } })).not.toBeNull();
  });
});

describe("local model download state", () => {
  it("maps stages", () => {
    const prev = { status: "paused" as const, pct: 12 };
    const table: Array<[string, number | undefined, unknown]> = [
      ["pending", 3, { status: "downloading", pct: 3 }],
      ["checking", undefined, { status: "downloading", pct: 12 }],
      ["downloading", 40, { status: "downloading", pct: 40 }],
      ["verifying", 99, { status: "downloading", pct: 99 }],
      ["paused", 41, { status: "paused", pct: 41 }],
      ["error", undefined, { status: "error", pct: 12 }],
      ["completed", 10, { status: "ready", pct: 100 }],
      ["idle", 50, { status: "none", pct: 0 }],
      ["something", 50, null],
    ];
    for (const [stage, progress, expected] of table) expect(stageState(stage, progress, prev), stage).toEqual(expected);
  });

  it("starts from the status commands and combines Parakeet's two models", () => {
    expect(initialState("sensevoice-small", { downloaded: true }, null)).toEqual({ status: "ready", pct: 100 });
    expect(initialState("sensevoice-small", { downloaded: false, partial_progress: 37 }, { model_type: "sensevoice-small", stage: "idle" })).toEqual({ status: "paused", pct: 37 });
    expect(initialState("sensevoice-small", { downloaded: false, partial_progress: 37 }, { model_type: "sensevoice-small", stage: "downloading", progress: 40 })).toEqual({ status: "downloading", pct: 40 });
    expect(initialState("sensevoice-small", { downloaded: false }, { model_type: "parakeet-tdt-0.6b-v3-int8", stage: "downloading", progress: 40 })).toEqual(NONE);
    const paused = { status: "paused" as const, pct: 5 };
    const error = { status: "error" as const, pct: 9 };
    const ready = { status: "ready" as const, pct: 100 };
    expect(combinedState(error, paused)).toEqual(paused);
    expect(combinedState(paused, ready)).toEqual(ready);
    expect(combinedState(NONE, error)).toEqual(error);
    expect(combinedState(NONE, NONE)).toEqual(NONE);
  });
});

describe("provider catalogues", () => {
  it("keeps the catalogue orders", () => {
    expect(MODEL_PROVIDERS.map((p) => p.id).slice(0, 24)).toEqual([
      "dovize_member", "volcengine", "qwen", "deepseek", "kimi", "minimax", "zhipu", "mimo", "stepfun", "siliconflow", "ark_coding", "mimo_token_plan",
      "minimax_token_plan", "openai", "gemini", "claude", "xai", "openrouter", "azure_openai", "openai_compatible", "ollama", "lm_studio", "local_codex", "codex_oauth",
    ]);
    const claude = MODEL_PROVIDERS.find((p) => p.id === "claude");
    expect(claude?.presetModels).toEqual([{ id: "claude-opus-4-8", name: "claude-opus-4-8", recommended: false }]);
    expect(MODEL_PROVIDERS.find((p) => p.id === "lm_studio")?.defaultEndpoint).toBe("http://127.0.0.1:1234/v1");
  });

  it("previews the request URL", () => {
    expect(requestUrlPreview("https://api.example.com/v1//", "/chat/completions")).toBe("https://api.example.com/v1/chat/completions");
    expect(requestUrlPreview("https://api.example.com/v1/chat/completions", "/chat/completions")).toBe("https://api.example.com/v1/chat/completions");
  });

  it("writes OpenRouter provider options", () => {
    expect(endpointOptionText({ tag: "google-vertex/us", provider_name: "Vertex", latency_last_30m: { p50: 1234.5 }, throughput_last_30m: { p50: 87.6 } })).toBe("Google Vertex · 1.23s · 88 tok/s");
    expect(endpointOptionText({ tag: "google-ai-studio" })).toBe("Google AI Studio");
    expect(endpointOptionText({ tag: "deep-infra/fp8", provider_name: "DeepInfra", latency_last_30m: { p50: 500 } })).toBe("DeepInfra · 0.5s");
    expect(endpointOptionText({ tag: "together_ai:turbo", throughput_last_30m: { p50: 12 } })).toBe("Together Ai Turbo · 12 tok/s");
  });
});
