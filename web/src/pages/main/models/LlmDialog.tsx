// The dialog of a language-model provider: key, endpoint, models, the two
// model slots, the test and OpenRouter's routes.
import { useEffect, useRef, useState } from "react";
import { Toggle } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { invoke, openUrl } from "../../../runtime/ipc";
import type { Settings } from "../../../runtime/ThemeProvider";
import { modelProvider, requestUrlPreview } from "./catalog";
import { AddModelDialog, DialogFrame, KeyField, ModelPicker, textInput } from "./DialogParts";
import { CodexDialog } from "./codex/CodexDialog";
import type { ModelsContext } from "./context";
import { endpointOptionText, type OpenRouterEndpoint } from "./openrouter";
import { customModelProviders, memberRecogniserActive, modelEnabled, obj } from "./rules";
import { providerEntry, removeCustomLlm, setAdvancedModel, setFastModel, withCustomLlm, withProviderEntry } from "./selection";

type Obj = Record<string, unknown>;
type Route = { mode: "prefer" | "only"; provider_tag: string };
const TEST_TEXT_KEY = "model.testText";

export function LlmDialog(props: { ctx: ModelsContext; id: string; onClose(): void }) {
  if (modelProvider(props.id)?.runtimeOnly) return <CodexDialog {...props} />;
  return <ProviderDialog {...props} />;
}

function ProviderDialog(props: { ctx: ModelsContext; id: string; onClose(): void }) {
  const { ctx, id } = props;
  const info = modelProvider(id);
  const custom = customModelProviders(ctx.settings).find((p) => p.id === id);
  const entry = providerEntry(ctx.current(), id);
  const [form, setForm] = useState<Obj>(() =>
    custom
      ? { name: custom.name, api_key: custom.api_key ?? "", endpoint: custom.endpoint ?? "", model: custom.model ?? "", models: custom.models ?? [] }
      : {
          api_key: entry["api_key"] ?? "",
          endpoint: entry["endpoint"] ?? info?.defaultEndpoint ?? "",
          model: entry["model"] ?? "",
          api_version: entry["api_version"] ?? (id === "azure_openai" ? "2024-12-01-preview" : undefined),
          service_tier: entry["service_tier"] === "fast" ? "fast" : "",
          custom_models: [...new Set(Array.isArray(entry["custom_models"]) ? (entry["custom_models"] as string[]) : [])],
          openrouter_routes: obj(entry["openrouter_routes"]),
        },
  );
  const [shown, setShown] = useState(false);
  const [keyNotice, setKeyNotice] = useState(false);
  const [adding, setAdding] = useState(false);
  const [picker, setPicker] = useState<string[] | null>(null);
  const [test, setTest] = useState<{ state: "idle" | "testing" | "success" | "error"; text?: string }>({ state: "idle" });
  const [endpoints, setEndpoints] = useState<Record<string, { state: "loading" | "success" | "error"; list: OpenRouterEndpoint[] }>>({});
  const keyRef = useRef<HTMLInputElement | null>(null);
  const timer = useRef<number | null>(null);
  const latest = useRef(form);
  latest.current = form;
  useEffect(() => () => {
    if (timer.current !== null) window.clearTimeout(timer.current);
  }, []);

  const entryFrom = (f: Obj, base: Obj): Obj => {
    const out: Obj = { ...base };
    const key = String(f["api_key"] ?? "").trim();
    if (key) out["api_key"] = key;
    else delete out["api_key"];
    const endpoint = String(f["endpoint"] ?? "").trim();
    if (endpoint && endpoint !== info?.defaultEndpoint) out["endpoint"] = endpoint;
    else delete out["endpoint"];
    if (f["model"]) out["model"] = f["model"];
    const customModels = (f["custom_models"] as string[] | undefined) ?? [];
    if (customModels.length) out["custom_models"] = customModels;
    else delete out["custom_models"];
    if (id === "azure_openai") out["api_version"] = f["api_version"];
    if (id === "volcengine") {
      if (f["service_tier"] === "fast") out["service_tier"] = "fast";
      else delete out["service_tier"];
    }
    if (id === "openrouter") {
      const routes = obj(f["openrouter_routes"]);
      if (Object.keys(routes).length) out["openrouter_routes"] = routes;
      else delete out["openrouter_routes"];
    }
    return out;
  };
  const treeWith = (tree: Settings, f: Obj, extra: Obj = {}): Settings =>
    custom
      ? withCustomLlm(tree, id, { name: f["name"], api_key: String(f["api_key"] ?? "").trim() || undefined, endpoint: String(f["endpoint"] ?? "").trim(), model: f["model"] || undefined, models: f["models"], ...extra })
      : withProviderEntry(tree, id, { ...entryFrom(f, providerEntry(tree, id)), ...extra });
  const edit = (patch: Obj) => {
    const next = { ...latest.current, ...patch };
    setForm(next);
    if ("api_key" in patch) setKeyNotice(false);
    const tree = treeWith(ctx.current(), next);
    ctx.setSettings(tree);
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      void ctx.save(treeWith(ctx.current(), next)).catch(() => undefined);
    }, 500);
  };

  const needsKey = !info?.isMember && !info?.runtimeOnly && !info?.keyOptional && !custom;
  const keyMissing = needsKey && !String(form["api_key"] ?? "").trim();
  const models: Array<{ id: string; name: string; recommended?: boolean; custom?: boolean; description?: string }> = custom
    ? ((form["models"] as string[]) ?? []).map((m) => ({ id: m, name: m, custom: true }))
    : [
        ...(info?.presetModels ?? []).map((m) => ({ id: m.id, name: m.name, recommended: m.recommended, description: m.description })),
        ...((form["custom_models"] as string[]) ?? []).filter((m) => !(info?.presetModels ?? []).some((p) => p.id === m)).map((m) => ({ id: m, name: m, custom: true })),
      ];

  const ai = obj(ctx.settings["ai"]);
  const fastProvider = obj(ai["correction"])["provider"];
  const assistant = obj(ai["input_assistant"]);
  const slot = async (which: "fast" | "advanced", model: string) => {
    if (keyMissing) {
      setKeyNotice(true);
      keyRef.current?.focus();
      return;
    }
    if (which === "fast" && id === "dovize_member" && model === "dovize-fast" && !memberRecogniserActive(ctx.current())) return;
    if (timer.current !== null) window.clearTimeout(timer.current);
    const f = { ...latest.current, model };
    setForm(f);
    let tree = treeWith(ctx.current(), f, custom ? { enabled: true } : { enabled: true });
    tree = which === "fast" ? setFastModel(tree, id, model) : setAdvancedModel(tree, id, model);
    if (custom) tree = withCustomLlm(tree, id, { model });
    ctx.saveStatus("saving");
    try {
      await ctx.save(tree);
      ctx.saveStatus("saved");
    } catch {
      ctx.saveStatus("failed");
    }
  };

  const runTest = async (model: string) => {
    setPicker(null);
    setTest({ state: "testing" });
    const f = latest.current;
    let config = ctx.current();
    config = { ...config, ai: { ...obj(config["ai"]), correction: { ...obj(obj(config["ai"])["correction"]), enabled: true, provider: id } } };
    config = treeWith(config, { ...f, model });
    if (!custom && f["endpoint"]) config = withProviderEntry(config, id, { ...providerEntry(config, id), endpoint: f["endpoint"] });
    try {
      await invoke("test_ai_correction", { config, testText: t(TEST_TEXT_KEY) });
      setTest({ state: "success", text: model });
    } catch (e) {
      setTest({ state: "error", text: typeof e === "string" && e ? e : t("model.connectionFailed") });
    }
    window.setTimeout(() => setTest({ state: "idle" }), 5000);
  };
  const verify = () => {
    if (models.length === 0) {
      setTest({ state: "error", text: t("model.noModelsToTest") });
      window.setTimeout(() => setTest({ state: "idle" }), 3000);
      return;
    }
    if (models.length === 1) void runTest(models[0]!.id);
    else setPicker(models.map((m) => m.id));
  };

  const loadEndpoints = async (model: string): Promise<OpenRouterEndpoint[]> => {
    const known = endpoints[model];
    if (known && (known.state === "loading" || known.state === "success")) return known.list;
    setEndpoints((m) => ({ ...m, [model]: { state: "loading", list: [] } }));
    try {
      const list = await invoke<OpenRouterEndpoint[]>("list_openrouter_model_endpoints", { model });
      const clean = Array.isArray(list) ? list : [];
      setEndpoints((m) => ({ ...m, [model]: { state: "success", list: clean } }));
      return clean;
    } catch {
      setEndpoints((m) => ({ ...m, [model]: { state: "error", list: [] } }));
      return [];
    }
  };
  const setRoute = async (model: string, mode: string, tag?: string) => {
    const routes = { ...obj(latest.current["openrouter_routes"]) };
    const key = model.trim();
    const current = routes[key] as Route | undefined;
    if (mode === "auto") delete routes[key];
    else {
      let providerTag = tag ?? current?.provider_tag;
      if (!providerTag) providerTag = (await loadEndpoints(model))[0]?.tag;
      if (providerTag) routes[key] = { mode: mode as Route["mode"], provider_tag: providerTag };
    }
    edit({ openrouter_routes: routes });
  };

  const name = custom ? String(form["name"] ?? "") : info?.name ?? id;
  const endpoint = String(form["endpoint"] ?? "");
  return (
    <DialogFrame
      testId="llm-dialog"
      name={name}
      title={t("model.providerSettings", { provider: name })}
      subtitle={custom ? t("model.customLlmSubtitle") : t("model.llmSubtitle")}
      enabled={modelEnabled(ctx.settings, id)}
      onEnable={(on) => {
        const tree = custom ? withCustomLlm(ctx.current(), id, { enabled: on }) : withProviderEntry(ctx.current(), id, { ...providerEntry(ctx.current(), id), enabled: on });
        void ctx.save(tree).catch(() => undefined);
      }}
      onRename={custom ? (v) => edit({ name: v }) : undefined}
      onDelete={custom ? () => { props.onClose(); void ctx.save(removeCustomLlm(ctx.current(), id)).catch(() => undefined); } : undefined}
      onClose={() => {
        if (custom && ((latest.current["models"] as string[]) ?? []).length === 0) {
          const tree = removeCustomLlm(ctx.current(), id);
          ctx.setSettings(tree);
          window.setTimeout(() => void ctx.save(tree).catch(() => undefined), 500);
        }
        props.onClose();
      }}
    >
      {info?.isMember ? <p className="member-panel" data-testid="member-panel">{ctx.signedIn ? t("model.memberActive") : t("model.memberSignedOut")}</p> : null}
      {!info?.isMember && !info?.runtimeOnly ? (
        <>
          <div className="key-row">
            <KeyField
              label={`Access Token / API Key${info?.keyOptional || custom ? ` ${t("model.optional")}` : ""}`}
              placeholder="Enter API Key"
              value={String(form["api_key"] ?? "")}
              shown={shown}
              onShown={() => setShown((v) => !v)}
              onChange={(v) => edit({ api_key: v })}
              inputRef={keyRef}
              first={!custom}
            />
            <button type="button" data-testid="verify" disabled={test.state === "testing"} onClick={verify}>
              {test.state === "testing" ? t("model.testing") : test.state === "success" ? t("model.verified") : test.state === "error" ? t("model.failed") : t("model.verify")}
            </button>
          </div>
          {info?.helpUrl ? <button type="button" className="link" onClick={() => void openUrl(info.helpUrl as string).catch(() => undefined)}>{t("model.getKey")}</button> : null}
          {test.state === "error" ? <p className="field-error" data-testid="test-error">{test.text}</p> : null}
          {keyNotice ? <p className="field-error" data-testid="key-notice">{t("model.enterKeyFirst")}</p> : null}
          {test.state === "success" ? <p className="tip-success" data-testid="test-success">{t("model.verifiedModel", { model: test.text ?? "" })}</p> : null}
          <label className="form-field">
            <span>{custom ? t("model.baseUrl") : `API ${t("model.endpointWord")} (Endpoint)`}</span>
            <input {...textInput} data-testid="endpoint" placeholder={custom ? "https://api.example.com/v1" : info?.defaultEndpoint || t("model.enterEndpoint")} value={endpoint} onChange={(e) => edit({ endpoint: e.target.value })} />
            {endpoint.trim() ? <span className="field-hint" data-testid="request-preview">{`${t("model.requestPreview")}: ${requestUrlPreview(endpoint, custom ? "/chat/completions" : info?.completionsPath ?? "")}`}</span> : null}
          </label>
          {id === "azure_openai" ? (
            <label className="form-field"><span>{`API ${t("model.versionWord")}`}</span><input {...textInput} placeholder="2024-12-01-preview" value={String(form["api_version"] ?? "")} onChange={(e) => edit({ api_version: e.target.value })} /></label>
          ) : null}
          {id === "volcengine" ? (
            <div className="settings-row">
              <div><div>{t("model.volcLowLatency")}</div><div className="field-hint">{t("model.volcLowLatencyHint")}</div></div>
              <Toggle checked={form["service_tier"] === "fast"} onChange={(on) => edit({ service_tier: on ? "fast" : "" })} />
            </div>
          ) : null}
        </>
      ) : null}
      <section className="model-list">
        <h4>{t("model.model")}</h4>
        {!info?.isMember && !info?.runtimeOnly ? <button type="button" data-testid="add-model" onClick={() => setAdding(true)}>{t("model.addModel")}</button> : null}
        {models.length === 0 ? <p className="field-hint">{t("model.noModels")}</p> : null}
        {models.map((m) => {
          const isFast = fastProvider === id && (custom ? custom.model : providerEntry(ctx.settings, id)["model"] ?? (id === "dovize_member" ? "dovize-fast" : undefined)) === m.id;
          const isAdvanced = assistant["provider"] === id && assistant["model"] === m.id;
          const memberRole = info?.presetModels.find((p) => p.id === m.id)?.memberRole;
          const route = obj(form["openrouter_routes"])[m.id] as Route | undefined;
          const ep = endpoints[m.id];
          const mode = route?.mode ?? "auto";
          return (
            <div key={m.id} className="model-card" data-testid={`llm-model-${m.id}`}>
              <span className="model-name">{m.name}</span>
              {m.recommended ? <span className="badge">{t("model.recommended")}</span> : null}
              {m.custom ? <span className="badge">{t("model.custom")}</span> : null}
              {m.description ? <span className="field-hint">{m.description}</span> : null}
              {!info?.runtimeOnly && (!info?.isMember || memberRole === "input") ? (
                isFast ? <span className="badge" data-testid="fast-badge">{t("model.fastModel")}</span> : (
                  <button type="button" data-testid="set-fast" className={keyMissing ? "looks-disabled" : undefined} title={keyMissing ? t("model.enterKeyFirst") : undefined} onClick={() => void slot("fast", m.id)}>{t("model.setFast")}</button>
                )
              ) : null}
              {!info?.isMember || memberRole === "assistant" ? (
                isAdvanced ? <span className="badge" data-testid="advanced-badge">{t("model.advancedModel")}</span> : (
                  <button type="button" data-testid="set-advanced" className={keyMissing ? "looks-disabled" : undefined} title={keyMissing ? t("model.enterKeyFirst") : undefined} onClick={() => void slot("advanced", m.id)}>{t("model.setAdvanced")}</button>
                )
              ) : null}
              {m.custom ? (
                <button
                  type="button"
                  aria-label={t("common.delete")}
                  onClick={() => {
                    const list = custom ? ((form["models"] as string[]) ?? []).filter((x) => x !== m.id) : ((form["custom_models"] as string[]) ?? []).filter((x) => x !== m.id);
                    const remaining = custom ? list : [...(info?.presetModels.map((p) => p.id) ?? []), ...list];
                    const model = form["model"] === m.id ? remaining[0] ?? "" : form["model"];
                    edit(custom ? { models: list, model } : { custom_models: list, model });
                  }}
                >×</button>
              ) : null}
              {id === "openrouter" ? (
                <div className="route-controls">
                  <span>{t("model.route")}</span>
                  <select data-testid="route-mode" value={mode} onChange={(e) => void setRoute(m.id, e.target.value)}>
                    <option value="auto">{t("model.routeAuto")}</option>
                    <option value="prefer">{t("model.routePrefer")}</option>
                    <option value="only">{t("model.routeOnly")}</option>
                  </select>
                  <select
                    data-testid="route-provider"
                    value={route?.provider_tag ?? ""}
                    onMouseDown={() => void loadEndpoints(m.id)}
                    onFocus={() => void loadEndpoints(m.id)}
                    onChange={(e) => e.target.value && void setRoute(m.id, mode === "auto" ? "only" : mode, e.target.value)}
                  >
                    <option value="" disabled={mode !== "auto"}>
                      {mode === "auto" ? t("model.routeAuto") : ep?.state === "loading" ? t("model.loadingProviders") : ep?.state === "error" ? t("model.loadProvidersFailed") : t("model.selectProvider")}
                    </option>
                    {(ep?.list ?? []).map((e) => <option key={e.tag} value={e.tag} disabled={mode === "auto"}>{endpointOptionText(e)}</option>)}
                    {route?.provider_tag && !(ep?.list ?? []).some((e) => e.tag === route.provider_tag) ? <option value={route.provider_tag}>{route.provider_tag}</option> : null}
                  </select>
                  {ep?.state === "error" ? <span className="field-error" data-testid="route-error">{t("model.loadProvidersFailed")}</span> : null}
                </div>
              ) : null}
            </div>
          );
        })}
      </section>
      {adding ? (
        <AddModelDialog
          title={`${t("model.addCustomModel")} (${name})`}
          placeholder={t("model.addModelPlaceholder")}
          existing={models.map((m) => m.id)}
          onClose={() => setAdding(false)}
          onAdd={(m) => {
            setAdding(false);
            edit(custom ? { models: [...((form["models"] as string[]) ?? []), m] } : { custom_models: [...((form["custom_models"] as string[]) ?? []), m] });
          }}
        />
      ) : null}
      {picker ? (
        <ModelPicker
          models={models.map((m) => ({ id: m.id, name: m.name }))}
          initial={models.find((m) => m.recommended)?.id ?? models[0]?.id ?? ""}
          onClose={() => setPicker(null)}
          onStart={(m) => void runTest(m)}
        />
      ) : null}
    </DialogFrame>
  );
}
