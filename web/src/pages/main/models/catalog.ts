// The speech and model provider catalogues, as data.
import { pick } from "../../../runtime/i18n";

export interface ProviderPresetModel {
  id: string;
  name: string;
  recommended?: boolean;
  description?: string;
  memberRole?: "input" | "assistant";
}

export type SpeechField = "apiKey" | "endpoint" | "model" | "appId" | "accessToken" | "language";

export interface SpeechProviderInfo {
  id: string;
  name: string;
  isMember: boolean;
  presetModels: ProviderPresetModel[];
  fields: SpeechField[];
  fixedEndpoint?: string;
  helpUrl?: string;
  docsUrl?: string;
}

// The speech recognisers the pages offer.
// Follows the back end, which is the source: the recognisers and their order in
// src/config/provider_catalogue.hpp, their sections and default models in
// src/config/asr_sections.hpp, what each answers about itself in src/asr/cloud/registry.hpp.
export const SPEECH_PROVIDERS: readonly SpeechProviderInfo[] = [
  {
    id: "dovize_member",
    name: "Dovize",
    isMember: true,
    presetModels: [
      { id: "dovize-asr", name: "Dovize ASR", recommended: true },
      { id: "dovize-asr-lite", name: "Dovize ASR Lite" },
    ],
    fields: [],
  },
  {
    id: "local_parakeet",
    name: "Parakeet",
    isMember: false,
    presetModels: [
      { id: "parakeet-tdt-0.6b-v3-int8", name: "Parakeet V3", recommended: true },
      { id: "parakeet-tdt-0.6b-v2-int8", name: "Parakeet V2" },
    ],
    fields: [],
    docsUrl: "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3",
  },
  {
    id: "local",
    name: "SenseVoice Small",
    isMember: false,
    presetModels: [{ id: "sensevoice-small", name: "SenseVoice Small", recommended: true }],
    fields: [],
  },
  {
    id: "volcengine",
    name: pick("火山引擎", "Volcengine"),
    isMember: false,
    presetModels: [{ id: "bigmodel_nostream", name: "Doubao Streaming ASR 2.0", recommended: true }],
    fields: ["apiKey", "appId", "accessToken", "model"],
    helpUrl: "https://console.volcengine.com/speech/app",
    docsUrl: "https://www.volcengine.com/docs/6561/1354869",
  },
  {
    id: "aliyun_qwen",
    name: pick("阿里云", "Alibaba Cloud"),
    isMember: false,
    presetModels: [
      { id: "fun-asr-realtime", name: "fun-asr-realtime", recommended: true },
      { id: "qwen3-asr-flash", name: "qwen3-asr-flash-realtime" },
      { id: "fun-asr-flash-2026-06-15", name: "fun-asr-flash-2026-06-15" },
    ],
    fields: ["apiKey", "model"],
    helpUrl: "https://bailian.console.aliyun.com/?tab=model#/api-key",
    docsUrl: "https://help.aliyun.com/zh/model-studio/real-time-speech-recognition",
  },
  {
    id: "mimo",
    name: pick("小米 MiMo", "Xiaomi MiMo"),
    isMember: false,
    presetModels: [{ id: "mimo-v2.5-asr", name: "mimo-v2.5-asr", recommended: true }],
    fields: ["apiKey", "model"],
    helpUrl: "https://platform.xiaomimimo.com/",
    docsUrl: "https://platform.xiaomimimo.com/docs",
  },
  {
    id: "openai_realtime",
    name: "OpenAI",
    isMember: false,
    presetModels: [{ id: "gpt-realtime-whisper", name: "GPT-Realtime-Whisper", recommended: true }],
    fields: ["apiKey", "model"],
    fixedEndpoint: "wss://api.openai.com/v1/realtime",
    helpUrl: "https://platform.openai.com/api-keys",
    docsUrl: "https://platform.openai.com/docs/guides/realtime-transcription",
  },
  {
    id: "elevenlabs",
    name: "ElevenLabs",
    isMember: false,
    presetModels: [
      { id: "scribe_v2_realtime", name: "Scribe v2 Realtime", recommended: true },
      { id: "scribe_v2", name: "Scribe v2" },
    ],
    fields: ["apiKey", "model"],
    fixedEndpoint: "wss://api.elevenlabs.io/v1/speech-to-text/realtime",
    helpUrl: "https://elevenlabs.io/app/settings/api-keys",
    docsUrl: "https://elevenlabs.io/docs/models",
  },
  {
    id: "stepfun",
    name: pick("阶跃星辰", "StepFun"),
    isMember: false,
    presetModels: [{ id: "stepaudio-2.5-asr", name: "stepaudio-2.5-asr", recommended: true }],
    fields: ["apiKey", "model"],
    fixedEndpoint: "https://api.stepfun.com/v1",
    helpUrl: "https://platform.stepfun.com/interface-key",
    docsUrl: "https://platform.stepfun.com/docs",
  },
  {
    id: "soniox",
    name: "Soniox",
    isMember: false,
    presetModels: [{ id: "stt-rt-v5", name: "Soniox Real-time", recommended: true }],
    fields: ["apiKey", "model"],
    fixedEndpoint: "wss://stt-rt.soniox.com/transcribe-websocket",
    helpUrl: "https://console.soniox.com/",
    docsUrl: "https://soniox.com/docs/stt/models",
  },
];

export function speechProvider(id: string | undefined): SpeechProviderInfo | undefined {
  return SPEECH_PROVIDERS.find((p) => p.id === id);
}

// The settings sections of the cloud recognisers, by catalogue id.
// Follows the back end, which is the source: the recognisers and their order in
// src/config/provider_catalogue.hpp, their sections and default models in
// src/config/asr_sections.hpp, what each answers about itself in src/asr/cloud/registry.hpp.
export const SPEECH_SECTION: Record<string, string> = {
  aliyun_qwen: "aliyun",
  volcengine: "volcengine",
  mimo: "mimo",
  stepfun: "stepfun",
  soniox: "soniox",
  elevenlabs: "elevenlabs",
  openai_realtime: "openai_realtime",
};

// Model values a form takes when the stored section has none.
// Follows the back end, which is the source: the recognisers and their order in
// src/config/provider_catalogue.hpp, their sections and default models in
// src/config/asr_sections.hpp, what each answers about itself in src/asr/cloud/registry.hpp.
export const SPEECH_DEFAULT_MODEL: Record<string, string> = {
  aliyun_qwen: "qwen3-asr-flash",
  stepfun: "stepaudio-2.5-asr",
  mimo: "mimo-v2.5-asr",
  soniox: "stt-rt-v5",
  elevenlabs: "scribe_v2_realtime",
  openai_realtime: "gpt-realtime-whisper",
  volcengine: "bigmodel_nostream",
};

export interface ModelProviderInfo {
  id: string;
  name: string;
  isMember: boolean;
  runtimeOnly: boolean;
  defaultEndpoint: string;
  completionsPath: string;
  presetModels: ProviderPresetModel[];
  keyOptional?: boolean;
  apiVersion?: boolean;
  helpUrl?: string;
}

function llm(id: string, name: string, defaultEndpoint: string, completionsPath: string, models: Array<string | ProviderPresetModel>, extra: Partial<ModelProviderInfo> = {}): ModelProviderInfo {
  const presetModels = models.map((m) => (typeof m === "string" ? { id: m.replace(/\*$/, ""), name: m.replace(/\*$/, ""), recommended: m.endsWith("*") } : m));
  return { id, name, isMember: false, runtimeOnly: false, defaultEndpoint, completionsPath, presetModels, ...extra };
}

const MINIMAX_MODELS = ["MiniMax-M3*", "MiniMax-M2.7", "MiniMax-M2.7-highspeed", "MiniMax-M2.5", "MiniMax-M2.5-highspeed", "MiniMax-M2"];

export const MODEL_PROVIDERS: readonly ModelProviderInfo[] = [
  llm("dovize_member", "Dovize", "https://api.dovize.com", "/v1/chat/completions", [
    { id: "dovize-fast", name: "Dovize Flash", recommended: true, memberRole: "input", description: "Fast responses, zero setup" },
    { id: "dovize-advanced", name: "Dovize Pro", recommended: true, memberRole: "assistant", description: "Deep reasoning, zero setup" },
  ], { isMember: true }),
  llm("volcengine", pick("火山引擎", "Volcengine"), "https://ark.cn-beijing.volces.com/api/v3", "/chat/completions",
    ["doubao-seed-2-0-mini-260428*", "doubao-seed-2-1-turbo-260628*", "doubao-seed-2-1-pro-260628", "doubao-seed-2-0-lite-260428"],
    { helpUrl: "https://console.volcengine.com/ark/region:ark+cn-beijing/apiKey" }),
  llm("qwen", pick("通义千问", "Qwen"), "https://dashscope.aliyuncs.com/compatible-mode/v1", "/chat/completions", ["qwen3.6-flash*", "qwen3.7-plus", "qwen3.7-max"],
    { helpUrl: "https://bailian.console.aliyun.com/?tab=model#/api-key" }),
  llm("deepseek", "DeepSeek", "https://api.deepseek.com/v1", "/chat/completions", ["deepseek-v4-flash*", "deepseek-v4-pro"], { helpUrl: "https://platform.deepseek.com/api_keys" }),
  llm("kimi", "Kimi", "https://api.moonshot.cn/v1", "/chat/completions", ["kimi-k2.6*", "kimi-k2.5"], { helpUrl: "https://platform.moonshot.cn/console/api-keys" }),
  llm("minimax", "MiniMax", "https://api.minimaxi.com/v1", "/chat/completions", MINIMAX_MODELS),
  llm("zhipu", pick("智谱", "Zhipu AI"), "https://open.bigmodel.cn/api/paas/v4", "/chat/completions", ["glm-5*", "glm-4.7"]),
  llm("mimo", pick("小米 MiMo", "Xiaomi MiMo"), "https://api.xiaomimimo.com/v1", "/chat/completions", ["mimo-v2.5*"]),
  llm("stepfun", pick("阶跃星辰", "StepFun"), "https://api.stepfun.com/v1", "/chat/completions", ["step-3.7-flash*"]),
  llm("siliconflow", pick("硅基流动", "SiliconFlow"), "https://api.siliconflow.cn/v1", "/chat/completions", ["deepseek-ai/DeepSeek-V3.2*"]),
  llm("ark_coding", "Volcengine Ark Coding Plan", "https://ark.cn-beijing.volces.com/api/coding/v3", "/chat/completions", ["doubao-seed-2-0-lite*"]),
  llm("mimo_token_plan", "Xiaomi MiMo Token Plan", "https://token-plan.xiaomimimo.com/v1", "/chat/completions", ["mimo-v2.5*"]),
  llm("minimax_token_plan", "MiniMax Token Plan", "https://api.minimaxi.com/v1", "/chat/completions", MINIMAX_MODELS),
  llm("openai", "OpenAI", "https://api.openai.com/v1", "/responses", ["gpt-5.4-mini*", "gpt-5.5"], { helpUrl: "https://platform.openai.com/api-keys" }),
  llm("gemini", "Gemini", "https://generativelanguage.googleapis.com/v1beta", "/models/{model}:generateContent",
    ["gemini-3.5-flash*", "gemini-3.1-flash-lite", "gemini-3.1-pro-preview"], { helpUrl: "https://aistudio.google.com/apikey" }),
  llm("claude", "Claude", "https://api.anthropic.com/v1", "/messages", ["claude-opus-4-8"], { helpUrl: "https://console.anthropic.com/settings/keys" }),
  llm("xai", "xAI (Grok)", "https://api.x.ai/v1", "/chat/completions",
    [{ id: "grok-4.5", name: "grok-4.5", recommended: true, description: "Always uses the lowest reasoning effort: low" }], { helpUrl: "https://console.x.ai/" }),
  llm("openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "/chat/completions", [], { helpUrl: "https://openrouter.ai/keys" }),
  llm("azure_openai", "Azure OpenAI", "", "/openai/deployments/{deployment}/chat/completions", [], { apiVersion: true }),
  llm("openai_compatible", "OpenAI Compatible", "", "/chat/completions", []),
  llm("ollama", "Ollama", "http://127.0.0.1:11434", "/api/chat", [], { keyOptional: true }),
  llm("lm_studio", "LM Studio", "http://127.0.0.1:1234/v1", "/chat/completions", [], { keyOptional: true }),
  llm("local_codex", pick("本机 Codex", "Local Codex"), "", "", [], { runtimeOnly: true }),
  llm("codex_oauth", "Codex OAuth", "", "", [], { runtimeOnly: true }),
  llm("custom_api", pick("自定义 API", "Custom API"), "", "", []),
];

export function modelProvider(id: string | undefined): ModelProviderInfo | undefined {
  return MODEL_PROVIDERS.find((p) => p.id === id);
}

// The request URL shown under an endpoint field.
export function requestUrlPreview(endpoint: string, path: string): string {
  const base = endpoint.trim().replace(/\/+$/, "");
  if (!path || base.endsWith(path)) return base;
  return base + path;
}
