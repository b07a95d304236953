// The SenseVoice and Parakeet dialogs: download, pause, resume, cancel,
// retry, delete and the choice of the default on-device model.
import { useEffect, useState } from "react";
import { t } from "../../../runtime/i18n";
import { invoke, openUrl } from "../../../runtime/ipc";
import { DialogFrame, SpeedTest, TrashIcon } from "./DialogParts";
import { downloadedMb, MODEL_SIZE_MB, PARAKEET_V2, PARAKEET_V3, SENSEVOICE, type LocalModelState, type MissingFiles } from "./download";
import type { ModelsContext } from "./context";
import { recogniserName } from "./recognisers";
import { asrSection, effectiveRecogniser, obj, speechEnabled } from "./rules";
import { withAsr } from "./selection";
import { openFolder } from "../shell/openFolder";

const QUANTIZED_HELP = "https://dovize.com/help/quantized-model";

function Progress(props: { model: string; state: LocalModelState; onPause(): void; onResume(): void; onCancel(): void }) {
  const paused = props.state.status === "paused";
  return (
    <div className={`download-card${paused ? " paused" : ""}`} data-testid="download-progress">
      <div className="download-title">{paused ? t("modelDownload.paused") : t("modelDownload.downloading")}</div>
      <div data-testid="download-amount">{`${downloadedMb(props.model, props.state.pct)} / ${MODEL_SIZE_MB[props.model]} MB`}</div>
      <progress max={100} value={props.state.pct} />
      <button type="button" data-testid={paused ? "download-resume" : "download-pause"} data-autofocus="" onClick={paused ? props.onResume : props.onPause}>{paused ? t("modelDownload.resume") : t("modelDownload.pause")}</button>
      <button type="button" data-testid="download-cancel" onClick={props.onCancel}>{t("common.cancel")}</button>
    </div>
  );
}

// The companion files this build cannot download: which they are, where they
// go, and a way to open that folder and look again.
function MissingFilesNotice(props: { model: string; missing: MissingFiles; onRecheck(): void; toast(message: string): void }) {
  const { missing } = props;
  return (
    <div className="missing-files" role="note" data-testid="missing-files">
      <strong data-testid="missing-files-title">{t("modelDownload.missingFilesTitle", { files: missing.files.join(", ") })}</strong>
      <p>{t("modelDownload.missingFilesBody")}</p>
      {missing.folder ? <input readOnly data-testid="missing-files-folder" value={missing.folder} /> : null}
      <div className="missing-files-buttons">
        <button type="button" data-testid="missing-files-open" onClick={() => void openFolder("open_model_directory", { modelType: props.model }, props.toast)}>
          {t("common.openDirectory")}
        </button>
        <button type="button" data-testid="missing-files-recheck" onClick={props.onRecheck}>{t("modelDownload.checkAgain")}</button>
      </div>
    </div>
  );
}

export function LocalModelDialog(props: { ctx: ModelsContext; provider: "local" | "local_parakeet"; onClose(): void }) {
  const { ctx } = props;
  // The dialog opens from the recogniser's card, which its entry draws.
  const info = ctx.recognisers.find(props.provider);
  const preset = (id: string) => info?.models.find((m) => m.id === id);
  const modelName = (id: string) => preset(id)?.name ?? id;
  const name = info ? recogniserName(info) : props.provider;
  const states = ctx.local.states;
  const asr = asrSection(ctx.settings);
  const [confirm, setConfirm] = useState<string | null>(null);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [folder, setFolder] = useState("models/sensevoice-small");
  const sense = states[SENSEVOICE] ?? { status: "none", pct: 0 };
  useEffect(() => {
    if (props.provider !== "local" || sense.status !== "ready") return;
    invoke<string>("get_model_directory", { modelType: SENSEVOICE }).then(
      (path) => typeof path === "string" && setFolder(path),
      () => setFolder("models/sensevoice-small"),
    );
  }, [props.provider, sense.status]);

  const source = props.provider === "local" ? "model-page" : "model-page-parakeet";
  // SenseVoice in effect as the default is on, and its switch cannot turn
  // off the recogniser in use (another one is chosen instead).
  const inUseDefault = props.provider === "local" && effectiveRecogniser(ctx.settings, sense.status === "ready") === "local";
  const enabled = speechEnabled(ctx.settings, props.provider, ctx.recognisers) || inUseDefault;
  const ready = props.provider === "local" ? sense.status === "ready" : [PARAKEET_V3, PARAKEET_V2].some((m) => states[m]?.status === "ready");
  const pillState = props.provider === "local" ? sense : [states[PARAKEET_V3], states[PARAKEET_V2]].find((s) => s?.status === "downloading" || s?.status === "paused") ?? sense;
  // The download state stands beside the switch, which keeps saying whether
  // the recogniser is on.
  const stateLabel = ready ? undefined : pillState.status === "downloading" ? t("modelDownload.downloadingPill") : pillState.status === "paused" ? t("modelDownload.paused") : t("modelDownload.notDownloaded");
  const setEnabled = (on: boolean) => {
    const key = props.provider === "local" ? "local_enabled" : "local_parakeet_enabled";
    void ctx.save(withAsr(ctx.current(), { ...obj(ctx.current()["asr"]), [key]: on })).catch(() => undefined);
  };
  const setDefault = async (model?: string) => {
    const a = { ...obj(ctx.current()["asr"]) };
    if (props.provider === "local") Object.assign(a, { provider: "local", local_enabled: true });
    else Object.assign(a, { provider: "local_parakeet", local_parakeet_enabled: true, parakeet_model: model });
    ctx.saveStatus("saving");
    try {
      await ctx.save(withAsr(ctx.current(), a));
      ctx.saveStatus("saved");
    } catch {
      ctx.saveStatus("failed");
    }
  };
  const remove = async (model: string) => {
    setDeleteError(null);
    try {
      await ctx.local.remove(model);
    } catch (e) {
      setDeleteError(typeof e === "string" && e ? e : t("modelDownload.deleteFailed"));
      return;
    }
    setConfirm(null);
    const provider = String(asrSection(ctx.current())["provider"] ?? "");
    const parakeetInUse = provider === "local_parakeet" && String(asrSection(ctx.current())["parakeet_model"] ?? PARAKEET_V3) === model;
    if (model === SENSEVOICE ? provider === "local" || provider === "" || provider === "local_parakeet" : parakeetInUse) {
      if (ctx.signedIn) await ctx.chooseRecogniser("dovize_member");
      else await ctx.chooseRecogniser("");
    }
  };
  const confirmBox = (model: string, text: string) =>
    confirm === model ? (
      <div className="delete-confirm" data-testid="delete-confirm">
        <p>{text}</p>
        {deleteError ? <p className="field-error" data-testid="delete-error">{deleteError}</p> : null}
        <button type="button" className="danger" data-testid="delete-confirm-yes" onClick={() => void remove(model)}>{t("modelDownload.confirmDelete")}</button>
        <button type="button" onClick={() => { setConfirm(null); setDeleteError(null); }}>{t("common.cancel")}</button>
      </div>
    ) : null;

  const providerNow = String(asr["provider"] ?? "");
  let body: React.ReactNode;
  if (props.provider === "local") {
    const current = providerNow === "local" || providerNow === "";
    const missing = ctx.local.missing[SENSEVOICE] ?? null;
    body = (
      <>
        {missing ? <MissingFilesNotice model={SENSEVOICE} missing={missing} onRecheck={() => void ctx.local.recheck(SENSEVOICE)} toast={ctx.toast} /> : null}
        {sense.status === "none" ? (
          <>
            <button type="button" className="primary" data-testid="download-model" data-autofocus="" onClick={() => void ctx.local.download(SENSEVOICE, source)}>{t("modelDownload.downloadSenseVoiceButton")}</button>
            <p className="field-hint">{t("modelDownload.offlineHint")}</p>
          </>
        ) : sense.status === "downloading" || sense.status === "paused" ? (
          <>
            <Progress model={SENSEVOICE} state={sense} onPause={() => void ctx.local.pause()} onResume={() => void ctx.local.download(SENSEVOICE, source)} onCancel={() => void ctx.local.cancel(SENSEVOICE)} />
            <p className="field-hint">{t("modelDownload.backgroundNote")}</p>
          </>
        ) : sense.status === "error" ? (
          <div className="download-error">
            <p className="field-error" data-testid="download-failed">{missing && ctx.local.failedForFiles[SENSEVOICE] ? t("modelDownload.failedMissingFiles") : t("modelDownload.failedDetail")}</p>
            <button type="button" data-testid="download-retry" data-autofocus="" onClick={() => void ctx.local.download(SENSEVOICE, source)}>{t("modelDownload.retryPct", { progress: Math.round(sense.pct) })}</button>
          </div>
        ) : (
          <>
            <label className="form-field"><span>{t("modelDownload.modelPath")}</span><input readOnly data-testid="model-path" value={folder} /></label>
            <button type="button" data-testid="open-model-folder" onClick={() => void openFolder("open_model_directory", { modelType: SENSEVOICE }, ctx.toast)}>{t("common.openDirectory")}</button>
            <button type="button" className="link" data-testid="delete-sensevoice" onClick={() => setConfirm(SENSEVOICE)}>{t("modelDownload.deleteModel")}</button>
            {confirmBox(SENSEVOICE, current ? t("modelDownload.deleteInUse") : t("modelDownload.deleteFree"))}
            <h4>{t("model.model")}</h4>
            <p className="field-hint">{t("modelDownload.memoryHint")} <button type="button" className="link" onClick={() => void openUrl(QUANTIZED_HELP).catch(() => undefined)}>{t("modelDownload.quantized")}</button></p>
            <div className="model-card">
              <span className="model-name">{modelName(SENSEVOICE)}</span> {preset(SENSEVOICE)?.recommended ? <span className="badge">{t("model.recommended")}</span> : null}
              {current ? <span className="badge current">{t("model.current")}</span> : <button type="button" data-testid="set-default" onClick={() => void setDefault()}>{t("model.setDefault")}</button>}
            </div>
            <SpeedTest credit={info?.vendor_credit ?? null} models={[{ id: SENSEVOICE, name: modelName(SENSEVOICE) }]} preferred={SENSEVOICE} prepare={async () => withAsr(ctx.current(), { ...obj(ctx.current()["asr"]), provider: "local" })} />
          </>
        )}
      </>
    );
  } else {
    const readyModels = [PARAKEET_V3, PARAKEET_V2].filter((m) => states[m]?.status === "ready");
    const chosen = String(asr["parakeet_model"] ?? PARAKEET_V3);
    body = (
      <>
        <h4>{t("modelDownload.models")}</h4>
        {info?.docs_url ? <p className="field-hint">{t("modelDownload.seeThe")} <button type="button" className="link" data-testid="model-docs" onClick={() => void openUrl(info.docs_url as string).catch(() => undefined)}>{t("modelDownload.parakeetDocs")}</button> {t("modelDownload.forMore")}</p> : null}
        {[PARAKEET_V3, PARAKEET_V2].map((model) => {
          const s = states[model] ?? { status: "none", pct: 0 };
          const current = providerNow === "local_parakeet" && chosen === model;
          return (
            <div key={model} className={`model-card${s.status === "ready" ? " ready" : ""}`} data-testid={`parakeet-${model}`}>
              <span className="model-name">{modelName(model)}</span>
              {preset(model)?.recommended ? <span className="badge">{t("model.recommended")}</span> : null}
              {s.status === "downloading" || s.status === "paused" ? <progress max={100} value={s.pct} /> : null}
              {s.status === "ready" ? (
                <>
                  {current ? <span className="badge current">{t("model.current")}</span> : <button type="button" data-testid="set-default" onClick={() => void setDefault(model)}>{t("model.setDefault")}</button>}
                  <button type="button" data-testid="delete-parakeet" title={t("modelDownload.deleteModel")} onClick={() => setConfirm(model)}><TrashIcon /></button>
                </>
              ) : s.status === "error" ? (
                <button type="button" className="field-error" data-testid="download-retry" onClick={() => void ctx.local.download(model, source)}>{t("modelDownload.retryPct", { progress: Math.round(s.pct) })}</button>
              ) : s.status === "downloading" || s.status === "paused" ? (
                <>
                  <span data-testid="download-amount">{`${downloadedMb(model, s.pct)} / ${MODEL_SIZE_MB[model]} MB`}</span>
                  <button type="button" onClick={() => (s.status === "paused" ? void ctx.local.download(model, source) : void ctx.local.pause())}>{s.status === "paused" ? t("modelDownload.resume") : t("modelDownload.pause")}</button>
                  <button type="button" onClick={() => void ctx.local.cancel(model)}>{t("common.cancel")}</button>
                </>
              ) : (
                <button type="button" data-testid="download-model" onClick={() => void ctx.local.download(model, source)}>{t("modelDownload.download")}</button>
              )}
              {confirmBox(model, t("modelDownload.deleteFree"))}
            </div>
          );
        })}
        {readyModels.length ? (
          <SpeedTest
            credit={info?.vendor_credit ?? null}
            models={readyModels.map((m) => ({ id: m, name: modelName(m) }))}
            preferred={chosen}
            prepare={async (model) => withAsr(ctx.current(), { ...obj(ctx.current()["asr"]), provider: "local_parakeet", parakeet_model: model })}
          />
        ) : null}
      </>
    );
  }
  return (
    <DialogFrame
      testId={`local-dialog-${props.provider}`}
      name={name}
      title={t("model.providerSettings", { provider: name })}
      subtitle={t("model.asrSubtitle")}
      enabled={enabled}
      enableLabel={inUseDefault ? t("model.inUseDefault") : undefined}
      stateLabel={stateLabel}
      view={props.provider === "local" ? sense.status : null}
      enableDisabled={inUseDefault}
      onEnable={setEnabled}
      onClose={props.onClose}
    >
      <div className="info-box" data-testid="local-state" data-state={props.provider === "local" ? sense.status : ready ? "ready" : pillState.status}>
        <strong>{t("modelDownload.localModel")}</strong> {props.provider === "local" ? t("modelDownload.senseVoiceInfo") : t("modelDownload.parakeetInfo")}
      </div>
      {body}
    </DialogFrame>
  );
}
