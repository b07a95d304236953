// The dialog of a cloud, the maker's or a custom speech provider.
import { useEffect, useRef, useState } from "react";
import { t } from "../../../runtime/i18n";
import { openUrl } from "../../../runtime/ipc";
import type { Settings } from "../../../runtime/ThemeProvider";
import { requestUrlPreview } from "./catalog";
import { AddModelDialog, DialogFrame, KeyField, ModelCard, SpeedTest, textInput } from "./DialogParts";
import type { ModelsContext } from "./context";
import { recogniserName } from "./recognisers";
import { asrSection, customAsrProviders, mimoAccessMethod, obj, speechEnabled, volcengineAuthMode } from "./rules";
import { bindMemberCorrection } from "./rules";
import { removeCustomAsr, speechSectionFromForm, withAsr } from "./selection";

type Obj = Record<string, unknown>;
const MIMO_BASES = { api: "https://api.xiaomimimo.com/v1", token_plan: "https://token-plan.xiaomimimo.com/v1" } as const;
const ENTER_KEY = "Enter API Key";

export function SpeechDialog(props: { ctx: ModelsContext; id: string; onClose(): void }) {
  const { ctx, id } = props;
  const info = ctx.recognisers.find(id);
  const custom = customAsrProviders(ctx.settings).find((p) => p.id === id);
  const sectionName = ctx.recognisers.section(id);
  const stored = sectionName ? obj(asrSection(ctx.current())[sectionName]) : {};
  const [form, setForm] = useState<Obj>(() => {
    if (custom) return { name: custom.name, api_key: custom.api_key ?? "", endpoint: custom.endpoint ?? "", model: custom.model ?? "", models: custom.models ?? [] };
    const f: Obj = { ...stored, model: stored["model"] ?? (sectionName ? info?.default_model : undefined) };
    if (id === "mimo") f["access_method"] = mimoAccessMethod(stored);
    if (id === "volcengine") f["auth_mode"] = volcengineAuthMode(stored);
    return f;
  });
  const [shown, setShown] = useState(false);
  const [adding, setAdding] = useState(false);
  const armed = useRef(false);
  const timer = useRef<number | null>(null);
  const latestForm = useRef(form);
  latestForm.current = form;

  // The provider's section (or custom entry) written from the form.
  const treeWith = (tree: Settings, f: Obj, extra: Obj = {}): Settings => {
    const asr = { ...obj(tree["asr"]) };
    if (custom) {
      asr["custom_providers"] = customAsrProviders(tree).map((p) =>
        p.id === id ? { ...p, name: f["name"], api_key: String(f["api_key"] ?? "").trim() || undefined, endpoint: String(f["endpoint"] ?? "").trim(), model: f["model"] || undefined, models: f["models"], ...extra } : p,
      );
    } else if (sectionName) {
      const { name: _n, models: _m, ...values } = f;
      asr[sectionName] = speechSectionFromForm(ctx.recognisers, id, obj(asr[sectionName]), { ...values, ...extra });
    }
    return withAsr(tree, asr);
  };
  const saveForm = async (f: Obj) => {
    const tree = treeWith(ctx.current(), f);
    try {
      await ctx.save(tree);
    } catch {
      // logged by the shell; the form keeps its values
    }
  };
  useEffect(() => {
    armed.current = true;
    return () => {
      if (timer.current !== null) window.clearTimeout(timer.current);
    };
  }, []);
  const edit = (patch: Obj) => {
    const next = { ...latestForm.current, ...patch };
    setForm(next);
    if (!armed.current) return;
    ctx.setSettings(treeWith(ctx.current(), next));
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      void saveForm(next);
    }, 500);
  };
  const flush = async () => {
    if (timer.current !== null) {
      window.clearTimeout(timer.current);
      timer.current = null;
      await saveForm(latestForm.current);
    }
  };
  const close = () => {
    void flush();
    if (custom && (!Array.isArray(latestForm.current["models"]) || (latestForm.current["models"] as string[]).length === 0)) {
      const tree = removeCustomAsr(ctx.current(), id);
      ctx.setSettings(tree);
      window.setTimeout(() => void ctx.save(tree).catch(() => undefined), 500);
    }
    props.onClose();
  };

  const asr = asrSection(ctx.settings);
  const enabled = speechEnabled(ctx.settings, id, ctx.recognisers);
  const setEnabled = (on: boolean) => {
    const tree = ctx.current();
    const a = { ...obj(tree["asr"]) };
    if (custom) a["custom_providers"] = customAsrProviders(tree).map((p) => (p.id === id ? { ...p, enabled: on } : p));
    else {
      const name = id === "dovize_member" ? "dovize_member" : (sectionName as string);
      a[name] = { ...obj(a[name]), enabled: on };
    }
    void ctx.save(withAsr(tree, a)).catch(() => undefined);
  };

  const keyName = id === "mimo" && form["access_method"] === "token_plan" ? "token_plan_api_key" : "api_key";
  const credentialsReady = (() => {
    if (custom) return String(form["api_key"] ?? "").trim() !== "" && String(form["endpoint"] ?? "").trim() !== "";
    if (id === "volcengine") return form["auth_mode"] === "legacy" ? !!String(form["app_id"] ?? "").trim() && !!String(form["access_token"] ?? "").trim() : !!String(form["api_key"] ?? "").trim();
    if (id === "dovize_member") return ctx.signedIn;
    return String(form[keyName] ?? "").trim() !== "";
  })();
  const currentModel = id === "dovize_member" ? String(obj(asr["dovize_member"])["model"] ?? "dovize-asr") : String(form["model"] ?? "");
  const isDefault = asr["provider"] === id;

  const setDefault = async (model: string) => {
    const f = { ...latestForm.current, model };
    setForm(f);
    if (timer.current !== null) window.clearTimeout(timer.current);
    let tree: Settings;
    if (id === "dovize_member") {
      const a = { ...obj(ctx.current()["asr"]), provider: "dovize_member", dovize_member: { ...obj(obj(ctx.current()["asr"])["dovize_member"]), model } };
      tree = withAsr(ctx.current(), a);
    } else {
      tree = treeWith(ctx.current(), f, { enabled: true });
      tree = withAsr(tree, { ...obj(tree["asr"]), provider: id });
      tree = bindMemberCorrection(tree);
    }
    ctx.saveStatus("saving");
    try {
      await ctx.save(tree);
      ctx.saveStatus("saved");
    } catch {
      ctx.saveStatus("failed");
    }
  };

  const models: Array<{ id: string; name: string }> = custom
    ? [...new Set([...(form["models"] as string[]), ...(form["model"] ? [String(form["model"])] : [])])].map((m) => ({ id: m, name: m }))
    : (info?.models ?? []).map((m) => ({ id: m.id, name: m.name }));
  if (!custom && info?.fields.includes("model") && form["model"] && !models.some((m) => m.id === form["model"])) models.push({ id: String(form["model"]), name: String(form["model"]) });

  const prepare = async (model: string): Promise<Settings> => {
    await flush();
    const tree = id === "dovize_member" ? ctx.current() : treeWith(ctx.current(), { ...latestForm.current, model });
    const a: Obj = { ...obj(tree["asr"]), provider: id };
    if (id === "dovize_member") a["dovize_member"] = { ...obj(a["dovize_member"]), model };
    return withAsr(tree, a);
  };

  const name = custom ? String(form["name"] ?? "") : info ? recogniserName(info) : id;
  const placeholder = (key: string) => info?.placeholders[key] ?? ENTER_KEY;
  return (
    <DialogFrame
      testId="speech-dialog"
      name={name}
      title={t("model.providerSettings", { provider: name })}
      subtitle={custom ? t("model.customAsrSubtitle") : t("model.asrSubtitle")}
      enabled={enabled}
      enableLabel={id === "dovize_member" && !ctx.signedIn ? t("model.signInToUse") : undefined}
      enableDisabled={id === "dovize_member" && !ctx.signedIn}
      onEnable={setEnabled}
      onRename={custom ? (v) => edit({ name: v }) : undefined}
      onDelete={
        custom
          ? () => {
              const tree = removeCustomAsr(ctx.current(), id);
              props.onClose();
              void ctx.save(tree).catch(() => undefined);
            }
          : undefined
      }
      onClose={close}
    >
      {id === "dovize_member" ? <p className="member-panel" data-testid="member-panel">{ctx.signedIn ? t("model.memberActive") : t("model.memberSignedOut")}</p> : null}
      {id === "mimo" ? (
        <div className="method-cards">
          {(["api", "token_plan"] as const).map((m) => (
            <button key={m} type="button" data-testid={`mimo-${m}`} className={form["access_method"] === m ? "selected" : ""} onClick={() => edit({ access_method: m, endpoint: MIMO_BASES[m] })}>
              <strong>{m === "api" ? "API" : "Token Plan"}</strong>
              <span>{m === "api" ? t("model.mimoApi") : t("model.mimoTokenPlan")}</span>
            </button>
          ))}
        </div>
      ) : null}
      {id === "volcengine" ? (
        <div className="method-cards">
          {(["api_key", "legacy"] as const).map((m) => (
            <label key={m}>
              <input type="radio" name="volc-mode" checked={form["auth_mode"] === m} onChange={() => edit({ auth_mode: m })} /> {m === "api_key" ? t("model.volcNew") : t("model.volcLegacy")}
            </label>
          ))}
        </div>
      ) : null}
      {id === "volcengine" && form["auth_mode"] === "legacy" ? (
        <>
          <label className="form-field"><span>App ID</span><input {...textInput} data-testid="app-id" data-autofocus="" placeholder={placeholder("app_id")} value={String(form["app_id"] ?? "")} onChange={(e) => edit({ app_id: e.target.value })} /></label>
          <KeyField label="Access Token" testId="access-token" placeholder={placeholder("access_token")} value={String(form["access_token"] ?? "")} shown={shown} onShown={() => setShown((v) => !v)} onChange={(v) => edit({ access_token: v })} />
        </>
      ) : id !== "dovize_member" ? (
        <KeyField
          first={!custom}
          label={custom ? "Access Token / API Key" : id === "mimo" && keyName === "token_plan_api_key" ? "Token Plan API Key" : "API Key"}
          placeholder={custom ? ENTER_KEY : placeholder(keyName)}
          value={String(form[keyName] ?? "")}
          shown={shown}
          onShown={() => setShown((v) => !v)}
          onChange={(v) => edit({ [keyName]: v })}
        />
      ) : null}
      {info?.help_url ? <button type="button" className="link" data-testid="get-key" onClick={() => void openUrl(info.help_url as string).catch(() => undefined)}>{t("model.getKey")}</button> : null}
      {custom ? (
        <label className="form-field">
          <span>{t("model.endpoint")}</span>
          <input {...textInput} data-testid="endpoint" placeholder="https://api.example.com/v1" value={String(form["endpoint"] ?? "")} onChange={(e) => edit({ endpoint: e.target.value })} />
          {String(form["endpoint"] ?? "").trim() ? <span className="field-hint">{`${t("model.requestPreview")}: ${requestUrlPreview(String(form["endpoint"]), "/chat/completions")}`}</span> : null}
        </label>
      ) : null}
      <section className="model-list">
        <h4>{t("model.model")}</h4>
        {custom ? <button type="button" data-testid="add-model" onClick={() => setAdding(true)}>{t("model.addAsrModel")}</button> : null}
        {custom && models.length === 0 ? <p className="field-hint">{t("model.noModels")}</p> : null}
        {models.map((m) => (
          <ModelCard
            key={m.id}
            testId={`model-${m.id}`}
            name={m.name}
            recommended={!!info?.models.find((p) => p.id === m.id)?.recommended}
            custom={!!custom}
            current={isDefault && currentModel === m.id}
            disabled={id === "dovize_member" ? false : !credentialsReady}
            onSet={() => {
              if (id === "dovize_member" && !ctx.signedIn) {
                props.onClose();
                ctx.openSignIn();
                return;
              }
              void setDefault(m.id);
            }}
            onDelete={custom ? () => edit({ models: (form["models"] as string[]).filter((x) => x !== m.id), model: form["model"] === m.id ? "" : form["model"] }) : undefined}
          />
        ))}
      </section>
      <SpeedTest credit={info?.vendor_credit ?? null} models={models} preferred={currentModel} disabled={id === "dovize_member" && !ctx.signedIn} prepare={prepare} />
      {adding ? (
        <AddModelDialog
          title={t("model.addAsrModel")}
          placeholder={t("model.addAsrModelPlaceholder")}
          existing={(form["models"] as string[]) ?? []}
          onClose={() => setAdding(false)}
          onAdd={(m) => {
            setAdding(false);
            edit({ models: [...((form["models"] as string[]) ?? []), m] });
          }}
        />
      ) : null}
    </DialogFrame>
  );
}
