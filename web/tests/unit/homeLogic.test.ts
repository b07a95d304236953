import { describe, expect, it } from "vitest";
import {
  addRecord, attachmentAvailability, attachmentIsImage, attachmentTypeLabel, counters, dateHeader, deletePreview, dictationDisplay, failureReason, formatBytes, formatCount, groupByDay,
  isImageDataUrl, mergeItems, nextPage, timingLine, updateRecord, voiceCommandShown, type TranscriptionRecord,
} from "../../src/pages/main/home/records";
import {
  bindMemberCorrection, effectiveRecogniser, memberFlashNotice, mimoAccessMethod, modelConfigured, modelUsable, speechConfigured, speechEnabled,
} from "../../src/pages/main/models/rules";
import { BACKEND_RECOGNISERS } from "./backendRecognisers";

const rec = (id: string, extra: Partial<TranscriptionRecord> = {}): TranscriptionRecord => ({ id, text: id, timestamp: 1_700_000_000, ...extra });

describe("failed recognition's reason", () => {
  it("is the record's message without the lead-ins the card's title already says", () => {
    const failed = (error_message?: string) => rec("f", { status: "error", error_message });
    const cases: Array<[TranscriptionRecord, string | null]> = [
      [failed("Cloud transcription failed: Could not connect to 127.0.0.1:9. Is the service running, and reachable from here?"), "Could not connect to 127.0.0.1:9. Is the service running, and reachable from here?"],
      [failed("Transcription failed: Cloud transcription failed: The service refused the API key. Check the API key"), "The service refused the API key. Check the API key"],
      [failed("The local model SenseVoice Small could not be loaded from /m: its files may be damaged. Download it again from the Model page"), "The local model SenseVoice Small could not be loaded from /m: its files may be damaged. Download it again from the Model page"],
      [failed("Cloud transcription failed: "), null],
      [failed(undefined), null],
      [failed("Not delivered to the focused window: typing failed"), null],
      [rec("ok", { status: "success", error_message: "stale" }), null],
    ];
    for (const [record, want] of cases) expect(failureReason(record)).toBe(want);
  });
});

describe("home list", () => {
  it("hides dictations being recognised and keeps one card per id", () => {
    const processing = rec("a", { status: "processing" });
    expect(mergeItems([processing], [])).toEqual([]);
    expect(mergeItems([rec("b", { status: "processing", record_type: "voice_assistant" })], [])).toHaveLength(1);
    let list = addRecord([], rec("c"));
    list = addRecord(list, rec("c"));
    expect(list).toHaveLength(1);
    list = updateRecord([processing, rec("c")], { ...processing, status: "success", timestamp: 1_800_000_000 });
    expect(mergeItems(list, []).map((i) => i.id)).toEqual(["a", "c"]);
    expect(updateRecord([], rec("z")).map((r) => r.id)).toEqual(["z"]);
  });

  it("sorts newest first, equal times by id, and groups by local day", () => {
    const now = new Date(2026, 2, 10, 12, 0).getTime();
    const ep = { id: "e1", start_ms: 0, end_ms: new Date(2026, 2, 10, 9, 0).getTime(), events: [{ id: "x" }] };
    const items = mergeItems(
      [rec("r2", { timestamp: ep.end_ms / 1000 }), rec("r1", { timestamp: new Date(2026, 2, 9, 23, 59).getTime() / 1000 }), rec("r0", { timestamp: new Date(2026, 1, 3, 8, 0).getTime() / 1000 })],
      [ep, { id: "e-empty", start_ms: 0, end_ms: now, events: [] }],
    );
    expect(items.map((i) => i.id)).toEqual(["e1", "r2", "r1", "r0"]);
    expect(groupByDay(items, now).map((g) => [g.header, g.items.length])).toEqual([
      [{ kind: "today" }, 2],
      [{ kind: "yesterday" }, 1],
      [{ kind: "date", month: 2, day: 3 }, 1],
    ]);
    expect(dateHeader(new Date(2025, 11, 31, 23, 0).getTime(), new Date(2026, 0, 1, 0, 30).getTime())).toEqual({ kind: "yesterday" });
  });

  it("pages by 50", () => {
    expect([nextPage(50, 120), nextPage(100, 120), nextPage(120, 120)]).toEqual([100, 120, 120]);
  });

  it("counts drafts and dictation minutes over successful shown records", () => {
    expect(counters([rec("a", { duration_ms: 59_001 })]).dictationMinutes).toBe(1);
    expect(counters([rec("a", { duration_ms: 0 })]).dictationMinutes).toBe(0);
    expect(counters([rec("a", { duration_ms: 61 * 60_000 }), rec("b", { duration_ms: 5_000, status: "error" })])).toEqual({ drafts: 0, dictationMinutes: 61 });
    expect(counters([rec("a", { record_type: "voice_assistant" }), rec("b", { record_type: "voice_assistant", status: "cancelled" })]).drafts).toBe(1);
    expect(dictationDisplay(61)).toEqual({ value: 1, unit: "hours", hours: 1, minutes: 1 });
    expect(dictationDisplay(59)).toEqual({ value: 59, unit: "minutes", hours: 0, minutes: 59 });
  });

  it.each([0, 7, 999, 1_000, 12_345, 999_999, 1_000_000, 123_456_789, -1_234, 1.5, Number.MAX_SAFE_INTEGER])("writes the count %d as en-US does", (n) => {
    expect(formatCount(n)).toBe(n.toLocaleString("en-US"));
  });

  it("hides generic voice commands unless cancelled and cuts delete previews", () => {
    expect(voiceCommandShown(rec("a", { voice_instruction: "ZI Vavev" }))).toBeNull();
    expect(voiceCommandShown(rec("a", { voice_instruction: "ZI Vavev", status: "cancelled" }))).toBe("ZI Vavev");
    expect(voiceCommandShown(rec("a", { voice_instruction: "reply politely" }))).toBe("reply politely");
    expect(deletePreview("x".repeat(81))).toBe(`${"x".repeat(80)}...`);
    expect(deletePreview("x".repeat(80))).toBe("x".repeat(80));
  });
});

describe("detail line", () => {
  it("names the models and leaves out the maker's token counts", () => {
    const local = timingLine(rec("a", { asr_provider: "local", asr_model: "sensevoice", asr_duration_ms: 450, ai_model: "gpt-5.4-mini", ai_duration_ms: 1200, ai_token_usage: { prompt_tokens: 1234, completion_tokens: 56 } }), BACKEND_RECOGNISERS);
    expect(local).toEqual({ items: [{ label: "ASR", name: "SenseVoice Small", seconds: "0.5" }, { label: "LLM", name: "gpt-5.4-mini", seconds: "0.8" }], inputTokens: 1234, outputTokens: 56 });
    const member = timingLine(rec("a", { asr_provider: "dovize_member", asr_model: "dovize-asr", asr_duration_ms: 2000, ai_model: "darovorurevu-member-input", ai_duration_ms: 600, ai_token_usage: { prompt_tokens: 5, completion_tokens: 6 } }), BACKEND_RECOGNISERS);
    expect(member).toEqual({ items: [{ label: "ASR", name: "Dovize ASR", seconds: "1.4" }, { label: "LLM", name: "Fast Model", seconds: "0.6" }], inputTokens: null, outputTokens: null });
    expect(timingLine(rec("a", { asr_provider: "local_parakeet", asr_duration_ms: 50 }), BACKEND_RECOGNISERS).items).toEqual([{ label: "ASR", name: "Parakeet V3", seconds: "0.05" }]);
    expect(timingLine(rec("a", { ai_model: "dovize-advanced", ai_duration_ms: 0 }), BACKEND_RECOGNISERS).items).toEqual([]);
  });

  it("labels attachments and sizes", () => {
    const table: Array<[string, string | undefined, string | undefined, string]> = [
      ["photo.jpeg", undefined, undefined, "JPG"],
      ["backup.tar.gz", undefined, undefined, "tar.gz"],
      ["config.yml", undefined, undefined, "YAML"],
      ["scan.tif", undefined, undefined, "TIFF"],
      ["notes.markdown", undefined, undefined, "MD"],
      ["data.json", undefined, undefined, "JSON"],
      ["noext", "application/pdf", undefined, "PDF"],
      ["noext", "image/webp", undefined, "WEBP"],
      ["noext", "application/octet-stream", "sheet", "SHEET"],
      ["noext.waytoolongext", undefined, undefined, "FILE"],
    ];
    for (const [name, media, kind, label] of table) expect(attachmentTypeLabel(name, media, kind), name).toBe(label);
    expect([formatBytes(1023), formatBytes(1024), formatBytes(10 * 1024), formatBytes(5.5 * 1024 * 1024), formatBytes(3 * 1024 ** 3)]).toEqual(["1023 B", "1.0 KB", "10 KB", "5.5 MB", "3.0 GB"]);
    expect(["", "ready", "not_found", "modified", "locked"].map(attachmentAvailability)).toEqual(["available", "available", "missing", "changed", "unavailable"]);
  });
});

describe("provider rules", () => {
  it("tests speech providers as configured and enabled", () => {
    const s = {
      auth: { user: { id: "u1" } },
      asr: {
        mimo: { token_plan_api_key: "k" },
        volcengine: { auth_mode: "legacy", app_id: "a" },
        soniox: { api_key: "s", enabled: false },
        elevenlabs: { api_key: "e" },
        custom_providers: [{ id: "c1", name: "C", api_key: "k", endpoint: "http://x", models: ["m"] }, { id: "c2", name: "D", endpoint: "http://x", models: ["m"] }],
      },
    };
    expect(["dovize_member", "mimo", "volcengine", "soniox", "elevenlabs", "openai_realtime", "c1", "c2"].map((id) => speechConfigured(s, id, BACKEND_RECOGNISERS))).toEqual([true, true, false, true, true, false, true, false]);
    expect(["local", "local_parakeet", "soniox", "elevenlabs", "c1"].map((id) => speechEnabled(s, id, BACKEND_RECOGNISERS))).toEqual([false, true, false, true, true]);
    expect(mimoAccessMethod({ endpoint: "https://token-plan.example/v1" })).toBe("token_plan");
    expect(mimoAccessMethod({ endpoint: "https://token-plan.example/v1", access_method: "api" })).toBe("api");
  });

  it("finds the recogniser in effect and binds the maker's fast model", () => {
    expect(effectiveRecogniser({ asr: { provider: "local" } }, false)).toBeNull();
    expect(effectiveRecogniser({ asr: { provider: "" } }, true)).toBe("local");
    expect(effectiveRecogniser({ asr: { provider: "soniox" } }, false)).toBe("soniox");
    const bound = bindMemberCorrection({ asr: { provider: "dovize_member" }, ai: { correction: { provider: "openai", enabled: true } } });
    expect(bound["ai"]).toEqual({ correction: { provider: "dovize_member", enabled: true }, providers: { dovize_member: { model: "dovize-fast" } } });
    const flash = { asr: { provider: "local" }, ai: { correction: { provider: "dovize_member" }, providers: { dovize_member: { model: "dovize-fast" } } } };
    expect(memberFlashNotice(flash)).toBe(true);
    expect(memberFlashNotice({ ...flash, asr: { provider: "dovize_member", dovize_member: { model: "dovize-asr-lite" } } })).toBe(false);
  });

  it("tests model providers", () => {
    const s = { corrector_openai_api_key: "sk", ai: { providers: { ollama: {}, lm_studio: { enabled: true }, azure_openai: { api_key: "k" }, claude: { api_key: "k", enabled: false } } } };
    expect(modelConfigured(s, "openai")).toBe(true);
    expect(modelConfigured(s, "gemini")).toBe(false);
    expect(modelConfigured(s, "azure_openai")).toBe(false);
    expect(["openai", "ollama", "lm_studio", "claude"].map((id) => modelUsable(s, id))).toEqual([true, false, true, false]);
  });
});

describe("episode learning preview", () => {
  it("picks the tone, text and label", async () => {
    const { learningPreview, learningLabel, filterApps, iconSources, withLearning } = await import("../../src/pages/main/home/activity");
    const table: Array<[Record<string, string>, string, string]> = [
      [{ status: "learning", summary: "S" }, "learning", "home.vezizAvovaz.previewLearning"],
      [{ status: "manual_requested" }, "learning", "home.vezizAvovaz.previewLearning"],
      [{ status: "failed", failure_reason: "quota" }, "failed", "quota"],
      [{ status: "failed" }, "failed", "home.vezizAvovaz.previewFailed"],
      [{ status: "not_started", summary: "Talked about rent" }, "learned", "Talked about rent"],
      [{ status: "completed" }, "learned", "home.vezizAvovaz.previewCompleted"],
      [{ status: "not_started" }, "pending", "home.vezizAvovaz.previewPending"],
    ];
    for (const [detail, tone, text] of table) {
      const p = learningPreview(detail);
      expect([p.tone, p.text ?? p.textKey], JSON.stringify(detail)).toEqual([tone, text]);
    }
    expect(learningLabel({ status: "completed", status_label: "Done!" })).toEqual({ text: "Done!" });
    expect(learningLabel({ status: "manual_requested" })).toEqual({ key: "home.vezizAvovaz.labelRequested" });
    expect(learningLabel({ status: "weird" })).toEqual({ text: "weird" });
    expect(learningLabel({})).toEqual({ key: "home.vezizAvovaz.labelUnknown" });
    const apps = Array.from({ length: 100 }, (_, i) => ({ id: `a${i}`, label: `App ${i}`, executable_basename: i === 7 ? "Special.exe" : `app${i}.exe` }));
    expect(filterApps(apps, "", [])).toHaveLength(80);
    expect(filterApps(apps, "special", []).map((a) => a.id)).toEqual(["a7"]);
    expect(filterApps(apps, "special", ["a7"])).toEqual([]);
    expect(iconSources({ id: "x", label: "X", icon_sources: [" a ", "", "a", "b"] })).toEqual(["a", "b"]);
    expect(iconSources({ id: "x", label: "X", app_user_model_id: "Mail.App", executable_path: "C:\\\\mail.exe" })).toEqual(["shell:AppsFolder\\Mail.App", "C:\\\\mail.exe"]);
    expect(withLearning({ ai: { memory_learning: { capture_scope: "all", enabled_apps: ["wechat"] } } }, { veziz_avovaz_enabled: false })).toEqual({
      ai: { memory_learning: { capture_scope: "wechat", enabled_apps: ["wechat"], veziz_avovaz_enabled: false } },
    });
  });
});

describe("attachment previews", () => {
  it.each([
    ["image", undefined, true], [" Image ", "", true], [undefined, "image/png", true], ["file", "IMAGE/JPEG", true],
    ["file", "application/pdf", false], [undefined, undefined, false], ["images", "text/image", false],
  ] as const)("kind %s with media type %s is an image: %s", (kind, media, image) => {
    expect(attachmentIsImage(kind, media)).toBe(image);
  });

  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", true],
    ["data:image/jpeg,abc", true],
    ["DATA:IMAGE/WEBP;base64,UklGRg==", true],
    ["data:image/svg+xml;charset=utf-8;base64,PHN2Zz4=", true],
    ["data:text/html;base64,PHNjcmlwdD4=", false],
    ["data:;base64,AAAA", false],
    ["https://example.com/a.png", false],
    ["blob:http://dovize.test/1", false],
    ["", false],
    [null, false],
    [42, false],
  ] as const)("%s is drawn as a thumbnail: %s", (value, drawn) => {
    expect(isImageDataUrl(value)).toBe(drawn);
  });
});
