// Pieces shared by the provider dialogs: the frame, key fields, the model
// picker and the speech speed test.
import { useEffect, useRef, useState } from "react";
import { confirmOnEnter, Toggle, useDialog } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";
import type { Settings } from "../../../runtime/ThemeProvider";
import { playWav, type Playback } from "../shell/audio";

export const textInput = { spellCheck: false, autoComplete: "off", autoCorrect: "off", autoCapitalize: "off" } as const;

export function DialogFrame(props: {
  name: string;
  title: string;
  subtitle: string;
  enabled: boolean;
  enableLabel?: string;
  // A state of the provider shown beside its switch, such as its download.
  stateLabel?: string;
  enableDisabled?: boolean;
  onEnable(on: boolean): void;
  onDelete?(): void;
  onClose(): void;
  onRename?(name: string): void;
  testId: string;
  // Moves the focus back to the dialog's first control when it changes.
  view?: unknown;
  children: React.ReactNode;
}) {
  const dialog = useDialog({ view: props.view, onClose: props.onClose });
  // The frame's own controls follow the form in the Tab order (they are drawn
  // at the header's right): Tab from the name field goes on to the key, as
  // one fills in a form, not to the switch.
  return (
    <div className="models-dialog-backdrop" data-testid={props.testId}>
      <div className="models-dialog models-dialog-frame" {...dialog} aria-label={props.title}>
        <header className="models-dialog-head">
          <span className="provider-logo">{props.name.charAt(0).toUpperCase() || "·"}</span>
          <div className="models-dialog-titles">
            {props.onRename ? (
              <input data-testid="provider-name" {...textInput} placeholder={t("model.providerName")} value={props.name} onChange={(e) => props.onRename?.(e.target.value)} />
            ) : null}
            <h3>{props.title}</h3>
            <div className="field-hint">{props.subtitle}</div>
          </div>
        </header>
        <div className="models-dialog-body">{props.children}</div>
        <div className="models-dialog-actions">
          {props.stateLabel ? <span className="badge" data-testid="dialog-state">{props.stateLabel}</span> : null}
          <span className="enable-pill" data-testid="enable-pill">
            {props.enableLabel ?? (props.enabled ? t("model.enabled") : t("model.disabled"))}
            <Toggle testId="enable-switch" checked={props.enabled} disabled={props.enableDisabled} onChange={props.onEnable} />
          </span>
          {props.onDelete ? <button type="button" data-testid="delete-provider" title={t("model.deleteProvider")} onClick={props.onDelete}><TrashIcon /></button> : null}
          <button type="button" className="dialog-close" data-testid="dialog-close" aria-label={t("common.close")} onClick={props.onClose}>×</button>
        </div>
      </div>
    </div>
  );
}

// Icons drawn by the page: the desktop's fonts may have no emoji for them.
export function TrashIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6" />
    </svg>
  );
}

// The show-key button's eye, open or struck through.
function EyeIcon(props: { struck: boolean }) {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z" />
      <circle cx="12" cy="12" r="3" />
      {props.struck ? <path d="M4 4l16 16" /> : null}
    </svg>
  );
}

// `first`: the field takes the focus when its dialog opens.
export function KeyField(props: { label: string; value: string; placeholder: string; shown: boolean; onShown(): void; onChange(v: string): void; testId?: string; inputRef?: React.Ref<HTMLInputElement>; first?: boolean }) {
  return (
    <label className="form-field">
      <span>{props.label}</span>
      <span className="key-input">
        <input ref={props.inputRef} data-testid={props.testId ?? "api-key"} data-autofocus={props.first ? "" : undefined} type={props.shown ? "text" : "password"} {...textInput} placeholder={props.placeholder} value={props.value} onChange={(e) => props.onChange(e.target.value)} />
        <button type="button" className="key-eye" data-testid="key-eye" aria-label={props.shown ? t("model.hideKey") : t("model.showKey")} title={props.shown ? t("model.hideKey") : t("model.showKey")} onClick={props.onShown}>
          <EyeIcon struck={props.shown} />
        </button>
      </span>
    </label>
  );
}

export function ModelPicker(props: { models: Array<{ id: string; name: string }>; initial: string; onStart(model: string): void; onClose(): void }) {
  const [chosen, setChosen] = useState(props.initial);
  const dialog = useDialog({ onClose: props.onClose });
  return (
    <div className="models-dialog-backdrop" data-testid="model-picker">
      <div className="models-dialog narrow" {...dialog} aria-label={t("model.pickTitle")}>
        <h3>{t("model.pickTitle")}</h3>
        <p className="field-hint">{t("model.pickSubtitle")}</p>
        {props.models.map((m) => (
          <label key={m.id} className="radio-row">
            <input type="radio" name="test-model" data-autofocus={chosen === m.id ? "" : undefined} checked={chosen === m.id} onChange={() => setChosen(m.id)} /> {m.name}
          </label>
        ))}
        <div className="settings-dialog-buttons">
          <button type="button" onClick={props.onClose}>{t("common.cancel")}</button>
          <button type="button" className="primary" data-testid="picker-start" onClick={() => props.onStart(chosen)}>{t("model.startVerification")}</button>
        </div>
      </div>
    </div>
  );
}

export function SpeedTest(props: {
  // The vendor the result credits (the recogniser's entry); null credits the maker.
  credit: string | null;
  models: Array<{ id: string; name: string }>;
  preferred: string;
  disabled?: boolean;
  // Saves the form and gives the settings copy to test with the chosen model.
  prepare(model: string): Promise<Settings>;
}) {
  const [playing, setPlaying] = useState(false);
  const playback = useRef<Playback | null>(null);
  const [running, setRunning] = useState(false);
  const [picker, setPicker] = useState(false);
  const [result, setResult] = useState<{ audio: number; text: string; time: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => () => playback.current?.stop(), []);
  const play = async () => {
    if (playback.current) {
      playback.current.stop();
      playback.current = null;
      setPlaying(false);
      return;
    }
    try {
      const bytes = await invoke<unknown>("get_test_audio");
      const p = await playWav(bytes);
      playback.current = p;
      setPlaying(true);
      void p.ended.then(() => {
        if (playback.current === p) {
          playback.current = null;
          setPlaying(false);
        }
      });
    } catch (e) {
      console.error("[Models] test audio failed:", typeof e === "string" ? e : "");
    }
  };
  const run = async (model: string) => {
    setPicker(false);
    setRunning(true);
    setError(null);
    setResult(null);
    try {
      const config = await props.prepare(model);
      const answer = await invoke<string>("test_asr_performance", { config });
      const parsed = (typeof answer === "string" ? JSON.parse(answer) : answer) as { audio_duration_secs?: number; transcription_text?: string; transcription_time_secs?: number };
      setResult({ audio: Number(parsed.audio_duration_secs) || 0, text: parsed.transcription_text ?? "", time: Number(parsed.transcription_time_secs) || 0 });
    } catch (e) {
      setError(typeof e === "string" ? e : t("common.unknownError"));
    } finally {
      setRunning(false);
    }
  };
  const start = () => {
    if (props.models.length > 1) setPicker(true);
    else if (props.models[0]) void run(props.models[0].id);
  };
  const initial = props.models.some((m) => m.id === props.preferred) ? props.preferred : props.models[0]?.id ?? "";
  return (
    <section className="speed-test" data-testid="speed-test">
      <h4>{t("model.speedTest")}</h4>
      <button type="button" data-testid="preview-audio" onClick={() => void play()}>{playing ? t("model.playing") : t("model.previewAudio")}</button>
      <button type="button" data-testid="run-speed-test" disabled={running || props.disabled || props.models.length === 0} onClick={start}>{running ? t("model.testing") : t("model.runSpeedTest")}</button>
      {error ? <div className="field-error" data-testid="speed-error">{error}</div> : null}
      {result ? (
        <div className="speed-result" data-testid="speed-result">
          <button type="button" className="dialog-close" aria-label={t("common.close")} onClick={() => setResult(null)}>×</button>
          <div>{`${t("model.audioResult", { seconds: result.audio.toFixed(2) })}: ${result.text}`}</div>
          <div>{`${t("model.recognitionTime")} ${result.time.toFixed(2)}s`}</div>
          <div className="field-hint">{props.credit ? t("model.poweredBy", { provider: props.credit }) : t("model.poweredByMaker")}</div>
        </div>
      ) : null}
      {picker ? <ModelPicker models={props.models} initial={initial} onStart={(m) => void run(m)} onClose={() => setPicker(false)} /> : null}
    </section>
  );
}

export function ModelCard(props: { name: string; recommended?: boolean; custom?: boolean; current: boolean; disabled?: boolean; onSet(): void; onDelete?(): void; testId: string; children?: React.ReactNode }) {
  return (
    <div className={`model-card${props.current ? " current" : ""}`} data-testid={props.testId}>
      <span className="model-name">{props.name}</span>
      {props.recommended ? <span className="badge">{t("model.recommended")}</span> : null}
      {props.custom ? <span className="badge">{t("model.custom")}</span> : null}
      {props.children}
      {props.current ? (
        <span className="badge current">{t("model.current")}</span>
      ) : (
        <button type="button" data-testid="set-default" disabled={props.disabled} onClick={props.onSet}>{t("model.setDefault")}</button>
      )}
      {props.onDelete ? <button type="button" data-testid="delete-model" onClick={props.onDelete}>×</button> : null}
    </div>
  );
}

export function AddModelDialog(props: { title: string; placeholder: string; existing: string[]; onAdd(id: string): void; onClose(): void }) {
  const [value, setValue] = useState("");
  const id = value.trim();
  const duplicate = props.existing.includes(id);
  const dialog = useDialog({ onClose: props.onClose });
  return (
    <div className="models-dialog-backdrop" data-testid="add-model-dialog">
      <div className="models-dialog narrow" {...dialog} aria-label={props.title}>
        <h3>{props.title}</h3>
        <input
          data-testid="add-model-input"
          {...textInput}
          placeholder={props.placeholder}
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={confirmOnEnter(() => {
            if (id && !duplicate) props.onAdd(id);
          })}
        />
        {duplicate ? <div className="field-error">{t("model.modelExists")}</div> : null}
        <div className="settings-dialog-buttons">
          <button type="button" onClick={props.onClose}>{t("common.cancel")}</button>
          <button type="button" className="primary" data-testid="add-model-confirm" disabled={!id || duplicate} onClick={() => props.onAdd(id)}>{t("common.confirm")}</button>
        </div>
      </div>
    </div>
  );
}
