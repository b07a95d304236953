// The provider dialog of the two coding-agent providers: readiness of the
// program, network, account and sign-in, reasoning effort and the models.
import { useEffect, useRef, useState } from "react";
import { TerminalIcon } from "../../../../controls/icons";
import { t } from "../../../../runtime/i18n";
import { errorText, invoke, listen, openUrl, type Unlisten } from "../../../../runtime/ipc";
import { AddModelDialog, DialogFrame, ModelPicker, textInput } from "../DialogParts";
import type { ModelsContext } from "../context";
import { modelProvider } from "../catalog";
import { obj } from "../rules";
import { providerEntry, withProviderEntry } from "../selection";
import {
  CODEX_EFFORTS, codexEntries, codexForm, commandLabel, DEFAULT_PROXY_URL, hasChinese, readinessMessage, saveCodexForm, setCodexAdvanced,
  type CodexForm, type CodexModelEntry, type ProxyMode,
} from "./entries";

interface Readiness {
  available?: boolean;
  can_start_app_server?: boolean;
  message?: string;
  failure_kind?: string | null;
  command?: string | null;
  version?: string | null;
}
interface Account {
  signed_in?: boolean;
  email?: string | null;
  plan_type?: string | null;
  message?: string | null;
}
interface LoginPayload {
  auth_url?: string;
  verification_url?: string;
  user_code?: string;
}
type AccountState = "idle" | "checking" | "logging_in" | "logging_out";

const rejection = (e: unknown, fallback: string) => (typeof e === "string" && e ? e : fallback);

export function CodexDialog(props: { ctx: ModelsContext; id: string; onClose(): void }) {
  const { ctx, id } = props;
  const system = id === "local_codex";
  const authMode = system ? "system" : "managed";
  const info = modelProvider(id);
  const [form, setFormState] = useState<CodexForm>(() => codexForm(ctx.current(), id));
  const formRef = useRef(form);
  formRef.current = form;
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const [checking, setChecking] = useState(false);
  const [account, setAccount] = useState<Account | null>(null);
  const [accountState, setAccountState] = useState<AccountState>("idle");
  const [login, setLogin] = useState<LoginPayload | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [test, setTest] = useState<{ state: "idle" | "testing" | "success" | "error"; text?: string }>({ state: "idle" });
  const [adding, setAdding] = useState(false);
  const [picker, setPicker] = useState<CodexModelEntry[] | null>(null);
  const timer = useRef<number | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (timer.current !== null) window.clearTimeout(timer.current);
    };
  }, []);

  const saveNow = async () => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
    const tree = saveCodexForm(ctx.current(), id, formRef.current);
    ctx.setSettings(tree);
    await ctx.save(tree).catch((e) => console.error("[CodexDialog] save failed:", errorText(e)));
  };
  const setForm = (patch: Partial<CodexForm>) => {
    const next = { ...formRef.current, ...patch };
    formRef.current = next;
    setFormState(next);
    ctx.setSettings(saveCodexForm(ctx.current(), id, next));
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => void saveNow(), 500);
  };

  const showReadiness = (r: Readiness | null) => {
    if (alive.current) setReadiness(r);
  };
  const probe = async (command: "check_local_codex_runtime" | "start_local_codex_runtime_probe"): Promise<Readiness> => {
    setChecking(true);
    try {
      const r = await invoke<Readiness>(command, { authMode });
      showReadiness(r ?? { available: false, can_start_app_server: false });
      return r ?? {};
    } catch (e) {
      const r = { available: false, can_start_app_server: false, message: rejection(e, t("model.codex.checkFailed")) };
      showReadiness(r);
      return r;
    } finally {
      if (alive.current) setChecking(false);
    }
  };

  const enabled = providerEntry(ctx.settings, id)["enabled"] === true;
  useEffect(() => {
    if (system && providerEntry(ctx.current(), id)["enabled"] === true) void probe("check_local_codex_runtime");
    if (!system) {
      setAccountState("checking");
      invoke<Account>("get_local_codex_account", { authMode }).then(
        (a) => alive.current && setAccount(a ?? null),
        (e) => alive.current && setError(rejection(e, t("model.codex.accountFailed"))),
      ).finally(() => alive.current && setAccountState("idle"));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  const onEnable = async (on: boolean) => {
    if (!on) {
      await ctx.save(withProviderEntry(ctx.current(), id, { ...providerEntry(ctx.current(), id), enabled: false })).catch(() => undefined);
      return;
    }
    if (system) {
      const r = await probe("start_local_codex_runtime_probe");
      if (r.available !== true) return;
    }
    await ctx.save(withProviderEntry(saveCodexForm(ctx.current(), id, formRef.current), id, { ...providerEntry(saveCodexForm(ctx.current(), id, formRef.current), id), enabled: true })).catch(() => undefined);
  };

  const refreshAccount = async () => {
    setAccountState("checking");
    setError(null);
    await saveNow();
    try {
      const a = await invoke<Account>("get_local_codex_account", { authMode });
      if (alive.current) setAccount(a ?? null);
    } catch (e) {
      if (alive.current) setError(rejection(e, t("model.codex.accountFailed")));
    }
    if (alive.current) setAccountState("idle");
  };
  const signIn = async () => {
    setAccountState("logging_in");
    setError(null);
    setLogin(null);
    await saveNow();
    let off: Unlisten | null = null;
    try {
      off = await listen<LoginPayload>("local-codex-login-started", ({ payload }) => {
        if (!alive.current || !payload) return;
        setLogin(payload);
        const url = payload.verification_url || payload.auth_url;
        if (url) void openUrl(url).catch((e) => console.error("[CodexDialog] open sign-in page failed:", errorText(e)));
      });
      const result = await invoke<{ success?: boolean; error?: string | null; account?: Account | null }>("start_local_codex_login", { authMode: "managed" });
      if (!alive.current) return;
      if (!result?.success) setError(result?.error || t("model.codex.notCompleted"));
      else {
        if (result.account) setAccount(result.account);
        else setAccount(await invoke<Account>("get_local_codex_account", { authMode }).catch(() => null));
        setLogin(null);
      }
    } catch (e) {
      if (alive.current) setError(rejection(e, t("model.codex.authFailed")));
    } finally {
      off?.();
      if (alive.current) setAccountState("idle");
    }
  };
  const signOut = async () => {
    setAccountState("logging_out");
    setError(null);
    await saveNow();
    try {
      const a = await invoke<Account>("logout_local_codex", { authMode });
      if (alive.current) {
        setAccount(a ?? null);
        setLogin(null);
      }
    } catch (e) {
      if (alive.current) setError(rejection(e, t("model.codex.signOutFailed")));
    }
    if (alive.current) setAccountState("idle");
  };

  const entries = codexEntries(ctx.settings, id, form.effort, "dialog", form.custom);
  const assistant = obj(obj(ctx.settings["ai"])["input_assistant"]);
  const runTest = async (entry: CodexModelEntry) => {
    setPicker(null);
    setTest({ state: "testing" });
    await saveNow();
    try {
      await invoke("test_local_codex_model", { model: entry.model, reasoningEffort: entry.reasoningEffort || form.effort || "low", serviceTier: entry.serviceTier, authMode });
      if (alive.current) setTest({ state: "success", text: entry.name });
    } catch (e) {
      if (alive.current) setTest({ state: "error", text: rejection(e, t("model.connectionFailed")) });
    }
    window.setTimeout(() => alive.current && setTest({ state: "idle" }), 5000);
  };
  const verify = () => {
    if (entries.length === 0) {
      setTest({ state: "error", text: t("model.noModelsToTest") });
      window.setTimeout(() => alive.current && setTest({ state: "idle" }), 3000);
    } else if (entries.length === 1) void runTest(entries[0]!);
    else setPicker(entries);
  };

  const message = readiness ? readinessMessage(readiness) : null;
  const messageText = message ? ("key" in message ? t(message.key) : message.text) : "";
  const command = commandLabel(readiness?.command);
  const pill = checking ? t("model.codex.checking") : readiness ? (readiness.available ? t("model.codex.available") : t("model.codex.unavailable")) : t("model.codex.notChecked");
  const accountPill = accountState === "checking" ? t("model.codex.refreshing") : account ? (account.signed_in ? t("model.codex.signedIn") : t("model.codex.notSignedIn")) : t("model.codex.notChecked");
  const accountMeta = account?.email
    ? `${account.email}${account.plan_type ? ` · ${account.plan_type}` : ""}`
    : !account?.message || hasChinese(account.message) ? t("model.codex.accountHint") : account.message;

  return (
    <DialogFrame
      testId="llm-dialog"
      name={info?.name ?? id}
      title={t("model.providerSettings", { provider: info?.name ?? id })}
      subtitle={t("model.llmSubtitle")}
      enabled={enabled}
      enableDisabled={checking}
      onEnable={(on) => void onEnable(on)}
      onClose={() => {
        if (timer.current !== null) void saveNow();
        props.onClose();
      }}
    >
      {system ? (
        <section className="codex-readiness" data-testid="codex-readiness">
          <h4>{t("model.codex.connectionStatus")}</h4>
          <div className="codex-row">
            <TerminalIcon size={16} />
            <span className="codex-command" data-testid="codex-command" title={readiness?.command ?? ""}>{command.bundled ? t("model.codex.bundledCli") : command.label}</span>
            {readiness?.version ? <span className="codex-version" data-testid="codex-version">{readiness.version}</span> : null}
            <button type="button" className="pill" data-testid="codex-pill" disabled={checking} onClick={() => void saveNow().then(() => probe("start_local_codex_runtime_probe"))}>{`${pill} ↻`}</button>
            <button type="button" data-testid="verify" disabled={test.state === "testing" || readiness?.available !== true} onClick={verify}>
              {test.state === "testing" ? t("model.testing") : test.state === "success" ? t("model.verified") : test.state === "error" ? t("model.failed") : t("model.verify")}
            </button>
          </div>
          {messageText ? <p className={readiness?.available ? "tip-success" : "field-error"} data-testid="codex-message">{messageText}</p> : null}
          <p className="field-hint">{t("model.codex.help")}</p>
          {test.state === "error" ? <p className="field-error" data-testid="test-error">{test.text}</p> : null}
          {test.state === "success" ? <p className="tip-success" data-testid="test-success">{t("model.codex.tested", { model: test.text ?? "" })}</p> : null}
        </section>
      ) : null}
      <section className="codex-network">
        <h4>{t("model.codex.network")} <span className="field-hint">{t("model.codex.codexOnly")}</span></h4>
        <div className="codex-modes">
          {(["auto", "manual", "disabled"] as ProxyMode[]).map((m) => (
            <button key={m} type="button" className={form.proxyMode === m ? "pill on" : "pill"} data-testid={`proxy-${m}`} onClick={() => setForm({ proxyMode: m })}>{t(`model.codex.proxy.${m}`)}</button>
          ))}
        </div>
        {form.proxyMode === "manual" ? <input {...textInput} data-testid="proxy-url" placeholder={DEFAULT_PROXY_URL} value={form.proxyUrl} onChange={(e) => setForm({ proxyUrl: e.target.value })} /> : null}
        <p className="field-hint">{t("model.codex.proxyHelp", { url: DEFAULT_PROXY_URL })}</p>
      </section>
      {!system ? (
        <section className="codex-account" data-testid="codex-account">
          <h4>{t("model.codex.account")} <span className="pill" data-testid="account-pill">{accountPill}</span></h4>
          <p className="field-hint" data-testid="account-meta">{accountMeta}</p>
          {accountState === "logging_in" && login?.user_code ? (
            <p data-testid="device-code">{t("model.codex.authCode")} <strong>{login.user_code}</strong></p>
          ) : null}
          <div className="codex-row">
            <button type="button" disabled={accountState !== "idle"} onClick={() => void refreshAccount()}>{t("common.refresh")}</button>
            {account?.signed_in ? (
              <button type="button" data-testid="codex-sign-out" disabled={accountState !== "idle"} onClick={() => void signOut()}>{t("model.codex.signOut")}</button>
            ) : (
              <button type="button" data-testid="codex-sign-in" disabled={accountState !== "idle"} onClick={() => void signIn()}>{accountState === "logging_in" ? t("model.codex.waiting") : t("model.codex.authorize")}</button>
            )}
          </div>
        </section>
      ) : null}
      {error ? <p className="field-error" data-testid="codex-error">{error}</p> : null}
      <label className="form-field">
        <span>{t("model.codex.effort")}</span>
        <select data-testid="codex-effort" value={CODEX_EFFORTS.includes(form.effort) ? form.effort : "low"} onChange={(e) => setForm({ effort: e.target.value })}>
          {CODEX_EFFORTS.map((e) => <option key={e} value={e}>{e}</option>)}
        </select>
      </label>
      <section className="model-list">
        <h4>{t("model.model")}</h4>
        <button type="button" data-testid="add-model" onClick={() => setAdding(true)}>{t("model.addModel")}</button>
        {entries.map((e) => {
          const isAdvanced = assistant["provider"] === id && String(assistant["model"] ?? "").split(":")[0] === e.model;
          return (
            <div key={e.id} className="model-card" data-testid={`codex-model-${e.model}`}>
              <span className="model-name">{e.name}</span>
              {e.isCustom ? <span className="badge">{t("model.custom")}</span> : null}
              {e.isLegacy ? <span className="badge">{t("model.codex.legacy")}</span> : null}
              {isAdvanced ? (
                <span className="badge" data-testid="advanced-badge">{t("model.advancedModel")}</span>
              ) : (
                <button type="button" data-testid="set-advanced" onClick={() => {
                  const tree = setCodexAdvanced(saveCodexForm(ctx.current(), id, formRef.current), id, e);
                  void ctx.save(tree).catch(() => undefined);
                }}>{t("model.setAdvanced")}</button>
              )}
              {e.isCustom ? (
                <button type="button" aria-label={t("common.delete")} onClick={() => {
                  const custom = formRef.current.custom.filter((m) => m !== e.model);
                  if (formRef.current.model === e.model) {
                    const first = codexEntries(ctx.current(), id, formRef.current.effort, "dialog", custom)[0];
                    setForm({ custom, model: first?.model ?? "", effort: first?.reasoningEffort ?? formRef.current.effort });
                  } else setForm({ custom });
                }}>×</button>
              ) : null}
            </div>
          );
        })}
      </section>
      {adding ? (
        <AddModelDialog
          title={t("model.codex.addModel")}
          placeholder={t("model.addModelPlaceholder")}
          existing={entries.map((e) => e.model)}
          onClose={() => setAdding(false)}
          onAdd={(m) => {
            setAdding(false);
            setForm({ custom: [...formRef.current.custom, m.split(":")[0]!] });
          }}
        />
      ) : null}
      {picker ? (
        <ModelPicker models={picker.map((e) => ({ id: e.id, name: e.name }))} initial={picker[0]!.id} onClose={() => setPicker(null)} onStart={(pid) => void runTest(picker.find((e) => e.id === pid)!)} />
      ) : null}
    </DialogFrame>
  );
}
