// The model provider catalogue, as data (the speech recognisers come from
// the back end: ./recognisers.ts).
import { pick } from "../../../runtime/i18n";

export interface ProviderPresetModel {
  id: string;
  name: string;
  recommended?: boolean;
  description?: string;
  memberRole?: "input" | "assistant";
}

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
