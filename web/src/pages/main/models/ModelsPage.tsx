import { useCallback, useEffect, useRef, useState } from "react";
import { SaveStatusPill, useMenu, type MenuHandle, type SaveStatus } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";
import type { Settings } from "../../../runtime/ThemeProvider";
import type { PageProps } from "../shell/types";
import { languageByCode, providerAcceptsLanguage } from "../settings/languages";
import { MODEL_PROVIDERS, modelProvider } from "./catalog";
import type { ModelsContext } from "./context";
import { combinedState, MODEL_SIZE_MB, PARAKEET_V2, PARAKEET_V3, SENSEVOICE, type LocalModelState } from "./download";
import { LlmDialog } from "./LlmDialog";
import { asrSection, customAsrProviders, customModelProviders, effectiveRecogniser, memberFlashNotice, memberRecogniserActive, modelUsable, obj, signedIn, speechConfigured, speechEnabled, speechSwitchedOn } from "./rules";
import { afterRecogniserChange, providerEntry, selectRecogniser, setAdvancedModel, setFastModel } from "./selection";
import { LocalModelDialog } from "./LocalModelDialog";
import { recogniserName, useRecognisers, type Recogniser } from "./recognisers";
import { SpeechDialog } from "./SpeechDialog";
import { useLocalModels } from "./useLocalModels";

type Obj = Record<string, unknown>;
const log = (what: string) => (e: unknown) => console.error(`[Models] ${what} failed:`, typeof e === "string" ? e : "");

export function localBadge(state: LocalModelState): string | null {
  if (state.status === "ready") return null;
  if (state.status === "downloading") return t("modelDownload.downloadingPct", { pct: Math.round(state.pct) });
  if (state.status === "paused") return t("modelDownload.paused");
  if (state.status === "error") return t("modelDownload.failed");
  return t("modelDownload.notDownloaded");
}

function Menu(props: { menu: MenuHandle<HTMLDivElement>; trigger: React.ReactNode; warning?: boolean; testId: string; children: React.ReactNode }) {
  return (
    <div className="chooser" data-testid={props.testId}>
      <button type="button" className={`chooser-trigger${props.warning ? " warning" : ""}`} data-testid={`${props.testId}-trigger`} {...props.menu.triggerProps}>{props.trigger}</button>
      {props.menu.open ? <div className="chooser-menu" data-testid={`${props.testId}-menu`} {...props.menu.menuProps}>{props.children}</div> : null}
    </div>
  );
}

function Card(props: { name: string; badges: string[]; configured: boolean; inUse?: boolean; action: React.ReactNode; onOpen(): void; testId: string }) {
  const state = props.inUse ? t("model.inUseDefault") : props.configured ? t("model.configured") : t("model.notConfigured");
  return (
    <button type="button" className="provider-card" data-testid={props.testId} onClick={props.onOpen}>
      <span className="provider-logo">{props.name.charAt(0).toUpperCase() || "·"}</span>
      <span className="provider-name">{props.name}</span>
      {props.badges.map((b) => <span key={b} className="badge">{b}</span>)}
      <span className={`status-dot${props.configured || props.inUse ? " on" : ""}`} data-testid="card-state">{state}</span>
      <span className="provider-action">{props.action}</span>
    </button>
  );
}

function LocalAction(props: { state: LocalModelState; sizeText: string }) {
  const s = props.state;
  if (s.status === "ready") return <>{t("model.configure")}</>;
  if (s.status === "downloading" || s.status === "paused") return <span className="progress-inline"><progress max={100} value={s.pct} /> {Math.round(s.pct)}%</span>;
  return <>{props.sizeText}</>;
}

export default function ModelsPage(props: PageProps) {
  const { settings } = props;
  const local = useLocalModels();
  const recognisers = useRecognisers();
  const [status, setStatus] = useState<SaveStatus>("idle");
  const asrMenu = useMenu();
  const fastMenu = useMenu();
  const advancedMenu = useMenu();
  const [dialog, setDialog] = useState<{ id: string; kind: "asr" | "llm" } | null>(null);
  const [moreAsr, setMoreAsr] = useState(false);
  const [moreLlm, setMoreLlm] = useState(false);
  const [available, setAvailable] = useState<string[]>([]);
  const [fastNoticeForced, setFastNoticeForced] = useState(false);
  const delayed = useRef<number | null>(null);
  const isSignedIn = signedIn(settings);
  const userId = obj(obj(settings["auth"])["user"])["id"];

  useEffect(() => {
    invoke<string[]>("get_available_ai_providers").then(
      (list) => setAvailable(Array.isArray(list) ? list : []),
      (e) => {
        log("get_available_ai_providers")(e);
        setAvailable([]);
      },
    );
  }, [userId]);

  const pageSave = useCallback(
    async (tree: Settings) => {
      setStatus("saving");
      try {
        await props.save(tree);
        setStatus("saved");
      } catch {
        setStatus("failed");
        throw new Error("save failed");
      }
    },
    [props],
  );
  const pageSaveLater = (tree: Settings) => {
    props.setSettings(tree);
    if (delayed.current !== null) window.clearTimeout(delayed.current);
    delayed.current = window.setTimeout(() => {
      delayed.current = null;
      void pageSave(tree).catch(() => undefined);
    }, 500);
  };

  const chooseRecogniser = useCallback(
    async (provider: string, model?: string) => {
      const before = props.current();
      const after = selectRecogniser(before, recognisers, provider, model);
      try {
        await pageSave(after);
      } catch {
        return;
      }
      const next = afterRecogniserChange(before, after);
      if (next.unload) await invoke("unload_models").catch(log("unload_models"));
      if (next.warmup) await invoke("warmup_model", { language: after["language"] ?? "auto" }).catch(log("warmup_model"));
    },
    [props, pageSave, recognisers],
  );

  // SenseVoice becoming ready with no recogniser chosen selects it.
  const senseState = local.states[SENSEVOICE] ?? { status: "none", pct: 0 };
  const previousSense = useRef(senseState.status);
  useEffect(() => {
    const was = previousSense.current;
    previousSense.current = senseState.status;
    if (senseState.status === "ready" && was !== "ready" && !String(asrSection(props.current())["provider"] ?? "")) void chooseRecogniser("local");
  }, [senseState.status, chooseRecogniser, props]);

  const ctx: ModelsContext = { ...props, local, recognisers, saveStatus: setStatus, chooseRecogniser, signedIn: isSignedIn };
  const asr = asrSection(settings);
  const senseReady = senseState.status === "ready";
  const parakeetStates = [local.states[PARAKEET_V3], local.states[PARAKEET_V2]].map((s) => s ?? { status: "none" as const, pct: 0 });
  const parakeetCard = combinedState(parakeetStates[0]!, parakeetStates[1]!);
  const effective = effectiveRecogniser(settings, senseReady);

  // The recogniser chooser.
  const presetName = (info: Recogniser | undefined, model: string | undefined) => info?.models.find((m) => m.id === model)?.name;
  const senseVoiceName = presetName(recognisers.find("local"), SENSEVOICE) ?? SENSEVOICE;
  const currentModel = (provider: string): string | undefined => {
    if (provider === "local_parakeet") return String(asr["parakeet_model"] ?? PARAKEET_V3);
    if (provider === "dovize_member") return String(obj(asr["dovize_member"])["model"] ?? "dovize-asr");
    const section = recognisers.section(provider);
    if (section) return obj(asr[section])["model"] as string | undefined;
    return customAsrProviders(settings).find((p) => p.id === provider)?.model;
  };
  let asrTrigger: React.ReactNode = t("model.notConfigured");
  if (effective) {
    const info = recognisers.find(effective);
    const model = currentModel(effective);
    const custom = customAsrProviders(settings).find((p) => p.id === effective);
    const name = effective === "local" ? senseVoiceName : info ? presetName(info, model) ?? model ?? recogniserName(info) : custom?.model || custom?.name || effective;
    asrTrigger = (
      <>
        {name}
        {effective === "local" || effective === "local_parakeet" ? <span className="badge">{t("model.local")}</span> : null}
      </>
    );
  }
  const language = typeof settings["language"] === "string" ? settings["language"] : "auto";
  const languageRefused = effective ? !providerAcceptsLanguage(effective, language) : false;

  const asrItem = (provider: string, model: string, label: string, extra: { badge?: string | null; muted?: boolean; onPick?: () => void } = {}) => {
    const current = effective === provider && (currentModel(provider) ?? model) === model;
    return (
      <button
        key={`${provider}/${model}`}
        type="button"
        className={`chooser-item${extra.muted ? " muted" : ""}`}
        data-testid={`asr-item-${provider}-${model}`}
        onClick={() => {
          asrMenu.setOpen(false);
          if (extra.onPick) extra.onPick();
          else void chooseRecogniser(provider, model);
        }}
      >
        {label}
        {extra.badge ? <span className="badge">{extra.badge}</span> : null}
        {current ? <span className="check">✓</span> : null}
      </button>
    );
  };
  const asrGroups: React.ReactNode[] = [];
  for (const info of recognisers.list) {
    if (info.id === "dovize_member") {
      asrGroups.push(
        <div key="member" className="chooser-group"><div className="chooser-group-title">{recogniserName(info)}</div>
          {info.models.map((m) => asrItem(info.id, m.id, m.name, { badge: !isSignedIn ? t("model.signInToUse") : m.recommended ? t("model.recommended") : null, onPick: !isSignedIn ? props.openSignIn : undefined }))}
        </div>,
      );
    } else if (info.id === "local_parakeet") {
      const items: React.ReactNode[] = [];
      if (speechEnabled(settings, "local_parakeet", recognisers)) {
        for (const [model, state] of [[PARAKEET_V3, parakeetStates[0]!], [PARAKEET_V2, parakeetStates[1]!]] as const) {
          const name = presetName(info, model) ?? model;
          items.push(asrItem("local_parakeet", model, name, { badge: state.status === "ready" ? t("model.local") : localBadge(state), muted: state.status !== "ready", onPick: state.status !== "ready" ? () => setDialog({ id: "local_parakeet", kind: "asr" }) : undefined }));
        }
      }
      if (speechSwitchedOn(settings, "local", senseReady, recognisers)) items.push(asrItem("local", SENSEVOICE, senseVoiceName, { badge: senseReady ? t("model.local") : localBadge(senseState), muted: !senseReady, onPick: !senseReady ? () => setDialog({ id: "local", kind: "asr" }) : undefined }));
      if (items.length) asrGroups.push(<div key="local" className="chooser-group"><div className="chooser-group-title">{t("model.local")}</div>{items}</div>);
    } else if (info.id !== "local" && speechEnabled(settings, info.id, recognisers) && speechConfigured(settings, info.id, recognisers)) {
      asrGroups.push(<div key={info.id} className="chooser-group"><div className="chooser-group-title">{recogniserName(info)}</div>{info.models.map((m) => asrItem(info.id, m.id, m.name))}</div>);
    }
  }
  for (const p of customAsrProviders(settings)) {
    if (!speechEnabled(settings, p.id, recognisers) || !speechConfigured(settings, p.id, recognisers)) continue;
    asrGroups.push(<div key={p.id} className="chooser-group"><div className="chooser-group-title">{p.name}</div>{(p.models ?? []).map((m) => asrItem(p.id, m, m))}</div>);
  }

  // The two language-model choosers.
  const visible = (id: string) => available.length === 0 || available.includes(id);
  const llmGroups = (role: "input" | "assistant") => {
    const groups: Array<{ id: string; name: string; models: Array<{ id: string; name: string }> }> = [];
    for (const info of MODEL_PROVIDERS) {
      if (!visible(info.id)) continue;
      if (info.isMember) {
        if (!isSignedIn) continue;
        groups.push({ id: info.id, name: info.name, models: info.presetModels.filter((m) => m.memberRole === role) });
        continue;
      }
      if (role === "input" && info.runtimeOnly) continue;
      if (!modelUsable(settings, info.id)) continue;
      const entry = providerEntry(settings, info.id);
      const ids = [...info.presetModels.map((m) => m.id)];
      for (const m of Array.isArray(entry["custom_models"]) ? (entry["custom_models"] as string[]) : []) if (!ids.includes(m)) ids.push(m);
      if (typeof entry["model"] === "string" && entry["model"] && !ids.includes(entry["model"])) ids.push(entry["model"]);
      const assistant = obj(obj(settings["ai"])["input_assistant"]);
      if (role === "assistant" && assistant["provider"] === info.id && typeof assistant["model"] === "string" && !ids.includes(assistant["model"])) ids.push(assistant["model"]);
      groups.push({ id: info.id, name: info.name, models: ids.map((id) => ({ id, name: info.presetModels.find((m) => m.id === id)?.name ?? id })) });
    }
    for (const p of customModelProviders(settings)) {
      if (!modelUsable(settings, p.id)) continue;
      groups.push({ id: p.id, name: p.name, models: (p.models ?? []).map((m) => ({ id: m, name: m })) });
    }
    return groups.filter((g) => g.models.length > 0);
  };
  const ai = obj(settings["ai"]);
  const fastProvider = String(obj(ai["correction"])["provider"] ?? "");
  const fastModel = (() => {
    const custom = customModelProviders(settings).find((p) => p.id === fastProvider);
    return custom ? custom.model : (providerEntry(settings, fastProvider)["model"] as string | undefined) ?? (fastProvider === "dovize_member" ? "dovize-fast" : undefined);
  })();
  const assistant = obj(ai["input_assistant"]);
  const fastGroups = llmGroups("input");
  const advancedGroups = llmGroups("assistant");
  const modelName = (groups: ReturnType<typeof llmGroups>, provider: string, model: unknown) => {
    const g = groups.find((x) => x.id === provider);
    if (!g) return null;
    return g.models.find((m) => m.id === model)?.name ?? (typeof model === "string" ? model : null);
  };
  const fastName = fastProvider === "none" ? t("model.none") : modelName(fastGroups, fastProvider, fastModel);
  const advancedProvider = String(assistant["provider"] ?? "");
  const advancedName = advancedProvider === "none" ? t("model.none") : modelName(advancedGroups, advancedProvider, assistant["model"]);
  const showFlashNotice = fastNoticeForced || memberFlashNotice(settings);

  const llmMenu = (slot: "fast" | "advanced", groups: ReturnType<typeof llmGroups>, currentProvider: string, currentModelId: unknown) => {
    const close = () => (slot === "fast" ? fastMenu : advancedMenu).setOpen(false);
    return (
      <>
        <button type="button" className="chooser-item" data-testid={`${slot}-item-none`} onClick={() => { close(); pageSaveLater(slot === "fast" ? setFastModel(props.current(), "none", null) : setAdvancedModel(props.current(), "none", null)); }}>
          {t("model.none")}
        </button>
        <hr />
        {groups.length === 0 ? <div className="chooser-empty">{t("model.notConfigured")}</div> : null}
        {groups.map((g) => (
          <div key={g.id} className="chooser-group">
            <div className="chooser-group-title">{g.name}</div>
            {g.models.map((m) => (
              <button
                key={m.id}
                type="button"
                className="chooser-item"
                data-testid={`${slot}-item-${g.id}-${m.id}`}
                onClick={() => {
                  close();
                  if (slot === "fast" && g.id === "dovize_member" && m.id === "dovize-fast" && !memberRecogniserActive(props.current())) {
                    setFastNoticeForced(true);
                    return;
                  }
                  setFastNoticeForced(false);
                  pageSaveLater(slot === "fast" ? setFastModel(props.current(), g.id, m.id) : setAdvancedModel(props.current(), g.id, m.id));
                }}
              >
                {m.name}
                {g.id === currentProvider && m.id === currentModelId ? <span className="check">✓</span> : null}
              </button>
            ))}
          </div>
        ))}
        <hr />
        <button type="button" className="chooser-item" onClick={() => { close(); document.getElementById("llm-providers-section")?.scrollIntoView({ behavior: "smooth" }); }}>{t("model.manageLlm")}</button>
      </>
    );
  };

  // Provider cards.
  const asrCard = (info: Recogniser) => {
    const id = info.id;
    const badges = info.badges.map((b) => (b === "recommended" ? t("model.recommended") : t("model.local")));
    let action: React.ReactNode = t("model.configure");
    let configured = speechSwitchedOn(settings, id, senseReady, recognisers) && speechConfigured(settings, id, recognisers);
    if (id === "local" || id === "local_parakeet") {
      const state = id === "local" ? senseState : parakeetCard;
      const badge = localBadge(state);
      if (badge) badges.push(badge);
      configured = configured && state.status === "ready";
      action = <LocalAction state={state} sizeText={id === "local" ? t("modelDownload.downloadSenseVoice") : t("modelDownload.downloadParakeet")} />;
    }
    // The local default in effect says so, whatever its switch says.
    const inUse = id === "local" && effective === "local";
    return <Card key={id} testId={`asr-card-${id}`} name={recogniserName(info)} badges={badges} configured={configured} inUse={inUse} action={action} onOpen={() => setDialog({ id, kind: "asr" })} />;
  };
  const MAIN_LLM = ["dovize_member", "openai", "claude", "gemini", "deepseek", "xai", "openrouter", "azure_openai", "ollama", "lm_studio", "local_codex", "codex_oauth"];
  const MORE_LLM = ["volcengine", "qwen", "kimi", "minimax", "zhipu", "siliconflow"];
  const llmCard = (id: string) => {
    const info = modelProvider(id);
    if (!info || !visible(id)) return null;
    return <Card key={id} testId={`llm-card-${id}`} name={info.name} badges={info.isMember ? [t("model.recommended")] : []} configured={modelUsable(settings, id)} action={t("model.configure")} onOpen={() => setDialog({ id, kind: "llm" })} />;
  };

  const addAsrProvider = () => {
    const id = `custom_asr_provider_${Date.now()}`;
    const tree = props.current();
    const asrNext = { ...obj(tree["asr"]), custom_providers: [...customAsrProviders(tree), { id, name: t("model.customAsrName"), endpoint: "", api_key: "", models: [] }] };
    props.setSettings({ ...tree, asr: asrNext });
    setDialog({ id, kind: "asr" });
  };
  const addLlmProvider = () => {
    const id = `custom_provider_${Date.now()}`;
    const tree = props.current();
    const aiNext = obj(tree["ai"]);
    const providers = obj(aiNext["providers"]);
    props.setSettings({ ...tree, ai: { ...aiNext, providers: { ...providers, custom_providers: [...customModelProviders(tree), { id, name: t("model.customLlmName"), endpoint: "", api_key: "", models: [] }] } } });
    setDialog({ id, kind: "llm" });
  };

  const moreAsrVisible = recognisers.list.filter((r) => r.group === "more");
  const moreLlmVisible = MORE_LLM.filter((id) => modelProvider(id) && visible(id));
  return (
    <div className="page models-page" data-testid="models-page">
      <SaveStatusPill status={status} onHidden={() => setStatus("idle")} />
      <section className="home-card default-models">
        <h2>{t("model.defaultModels")} <span className="badge">{t("model.appliesEverywhere")}</span></h2>
        <div className="chooser-row">
          <div>
            <h4>{t("model.speechRecognition")}</h4>
            <Menu testId="asr-chooser" menu={asrMenu} trigger={asrTrigger} warning={!effective}>
              {asrGroups}
              <hr />
              <button type="button" className="chooser-item" onClick={() => { asrMenu.setOpen(false); document.getElementById("asr-providers-section")?.scrollIntoView({ behavior: "smooth" }); }}>{t("model.manageAsr")}</button>
            </Menu>
            <p className="field-hint" data-testid="asr-hint">{languageRefused ? t("model.languageUnsupported", { language: languageByCode(language)?.native ?? language }) : t("model.asrHint")}</p>
          </div>
          <div>
            <h4>{t("model.fastModel")}</h4>
            <Menu testId="fast-chooser" menu={fastMenu} trigger={fastName ?? t("model.notConfigured")} warning={!fastName}>
              {llmMenu("fast", fastGroups, fastProvider, fastModel)}
            </Menu>
            {showFlashNotice ? <p className="field-error" data-testid="flash-notice">{t("model.memberFlashNotice")}</p> : null}
            <p className="field-hint">{fastProvider === "none" ? t("model.fastHintNone") : t("model.fastHint")}</p>
          </div>
          <div>
            <h4>{t("model.advancedModel")}</h4>
            <Menu testId="advanced-chooser" menu={advancedMenu} trigger={advancedName ?? t("model.notConfigured")} warning={!advancedName}>
              {llmMenu("advanced", advancedGroups, advancedProvider, assistant["model"])}
            </Menu>
            <p className="field-hint">{t("model.advancedHint")}</p>
          </div>
        </div>
      </section>
      <div className="provider-lists">
        <section id="asr-providers-section" data-testid="asr-providers">
          <header><h3>{t("model.asrProviders")}</h3><button type="button" data-testid="add-asr-provider" onClick={addAsrProvider}>{t("model.addProvider")}</button></header>
          <div className="provider-grid">
            {recognisers.list.filter((r) => r.group === "main").map(asrCard)}
            {customAsrProviders(settings).map((p) => (
              <Card key={p.id} testId={`asr-card-${p.id}`} name={p.name} badges={[]} configured={speechEnabled(settings, p.id, recognisers) && speechConfigured(settings, p.id, recognisers)} action={t("model.configure")} onOpen={() => setDialog({ id: p.id, kind: "asr" })} />
            ))}
          </div>
          <button type="button" className="more-toggle" data-testid="more-asr" onClick={() => setMoreAsr((v) => !v)}>{`${t("model.moreProviders")} (${moreAsrVisible.length})`}</button>
          {moreAsr ? <div className="provider-grid">{moreAsrVisible.map(asrCard)}</div> : null}
        </section>
        <section id="llm-providers-section" data-testid="llm-providers">
          <header><h3>{t("model.llmProviders")}</h3><button type="button" data-testid="add-llm-provider" onClick={addLlmProvider}>{t("model.addProvider")}</button></header>
          <div className="provider-grid">
            {MAIN_LLM.map(llmCard)}
            {customModelProviders(settings).map((p) => (
              <Card key={p.id} testId={`llm-card-${p.id}`} name={p.name} badges={[]} configured={modelUsable(settings, p.id)} action={t("model.configure")} onOpen={() => setDialog({ id: p.id, kind: "llm" })} />
            ))}
          </div>
          <button type="button" className="more-toggle" data-testid="more-llm" onClick={() => setMoreLlm((v) => !v)}>{`${t("model.moreProviders")} (${moreLlmVisible.length})`}</button>
          {moreLlm ? <div className="provider-grid">{moreLlmVisible.map(llmCard)}</div> : null}
        </section>
      </div>
      {dialog?.kind === "asr" && (dialog.id === "local" || dialog.id === "local_parakeet") ? (
        <LocalModelDialog ctx={ctx} provider={dialog.id} onClose={() => setDialog(null)} />
      ) : dialog?.kind === "asr" ? (
        <SpeechDialog ctx={ctx} id={dialog.id} onClose={() => setDialog(null)} />
      ) : dialog?.kind === "llm" ? (
        <LlmDialog ctx={ctx} id={dialog.id} onClose={() => setDialog(null)} />
      ) : null}
    </div>
  );
}

