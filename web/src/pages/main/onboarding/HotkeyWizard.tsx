// Moves an old two-key setup to the one shortcut with tap and hold actions.
import { useState } from "react";
import { Toggle, useDialog } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";
import { HotkeyCapture } from "../settings/HotkeyCapture";
import { keysDisplay } from "../settings/hotkeys";
import { keysToSave, readBackMatches, wizardKeys, wizardSettings, type Habit, type WizardAction } from "./wizard";

type Obj = Record<string, unknown>;

export function HotkeyWizard(props: { settings: Obj; onUpgraded(settings: Obj): void }) {
  const keys = wizardKeys(props.settings);
  const [step, setStep] = useState(0);
  const [habit, setHabit] = useState<Habit | null>(null);
  const [tap, setTap] = useState<WizardAction>("voice_input");
  const [hold, setHold] = useState<WizardAction>("assistant");
  const [captured, setCaptured] = useState<string[] | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [mouse, setMouse] = useState(props.settings["enable_mouse_trigger"] === true);
  const dialog = useDialog({ view: step });
  const choose = (h: Habit) => {
    setHabit(h);
    setTap(h === "toggle" ? "voice_input" : "assistant");
    setHold(h === "toggle" ? "assistant" : "voice_input");
    setStep(2);
  };
  const complete = async () => {
    setSaving(true);
    setError(null);
    const next = wizardSettings(props.settings, keysToSave(keys, habit, captured), tap, hold);
    try {
      await invoke("save_config", { config: next, source: "hotkey_upgrade_modal.complete" });
      const read = await invoke<Obj>("get_config");
      if (!read || !readBackMatches(next, read)) throw new Error("mismatch");
      props.onUpgraded(read);
    } catch {
      setError(t("hotkeyUpgrade.saveFailed"));
      setSaving(false);
    }
  };
  const actionSelect = (value: WizardAction, set: (v: WizardAction) => void, testId: string) => (
    <select data-testid={testId} value={value} onChange={(e) => set(e.target.value as WizardAction)}>
      <option value="voice_input">{t("settings.hotkey.actionDictation")}</option>
      <option value="assistant">{t("settings.hotkey.actionAssistant")}</option>
      <option value="none">{t("settings.hotkey.actionNone")}</option>
    </select>
  );
  const shownKeys = captured ?? (habit === "hold" && keys.oldHold.length ? keys.oldHold : keysToSave(keys, habit, null));
  return (
    <div className="shell-dialog-backdrop" data-testid="hotkey-wizard" data-step={step}>
      <div className="shell-dialog" {...dialog}>
        {step > 0 ? <button type="button" className="link" aria-label={t("common.back")} onClick={() => setStep(step - 1)}>←</button> : null}
        {step === 0 ? (
          <>
            <h2>{t("hotkeyUpgrade.introTitle")}</h2>
            <p>{t("hotkeyUpgrade.introSubtitle")}</p>
            <p><strong>{t("hotkeyUpgrade.oneHotkey")}</strong></p>
            <p>{t("hotkeyUpgrade.tapLine1")} · {t("hotkeyUpgrade.tapLine2")}</p>
            <p>{t("hotkeyUpgrade.holdLine1")} · {t("hotkeyUpgrade.holdLine2")}</p>
            <button type="button" className="primary" data-testid="wizard-start" onClick={() => setStep(1)}>{t("hotkeyUpgrade.start")}</button>
          </>
        ) : step === 1 ? (
          <>
            <h2>{t("hotkeyUpgrade.habitTitle")}</h2>
            <p>{t("hotkeyUpgrade.habitQuestion")} <strong>{t("settings.hotkey.actionDictation")}</strong>?<br />{t("hotkeyUpgrade.habitAdapt")}</p>
            {keys.oldTap.length || (!keys.oldHold.length && !keys.oldTap.length) ? (
              <div className="home-card">
                <strong>{t("settings.hotkey.tapTitle")}</strong> <span className="badge">{t("model.recommended")}</span>
                <div className="field-hint">{t("hotkeyUpgrade.previouslyToggle")}</div>
                <kbd>{keysDisplay(keys.oldTap.length ? keys.oldTap : keys.candidate)}</kbd>
                <button type="button" data-testid="habit-toggle" data-autofocus onClick={() => choose("toggle")}>{t("hotkeyUpgrade.setAsDictation")}</button>
              </div>
            ) : null}
            {keys.oldHold.length ? (
              <div className="home-card">
                <strong>{t("settings.hotkey.holdTitle")}</strong>
                <div className="field-hint">{t("hotkeyUpgrade.previouslyHold")}</div>
                <kbd>{keysDisplay(keys.oldHold)}</kbd>
                <button type="button" data-testid="habit-hold" data-autofocus={keys.oldTap.length ? undefined : true} onClick={() => choose("hold")}>{t("hotkeyUpgrade.setAsDictation")}</button>
              </div>
            ) : null}
          </>
        ) : (
          <>
            <h2>{t("hotkeyUpgrade.doneTitle")}</h2>
            <HotkeyCapture keys={shownKeys} onCapture={setCaptured} testId="wizard-capture" />
            <div className="settings-row"><span>{t("settings.hotkey.tapTitle")}</span>{actionSelect(tap, setTap, "wizard-tap")}</div>
            <div className="settings-row"><span>{t("settings.hotkey.holdTitle")}</span>{actionSelect(hold, setHold, "wizard-hold")}</div>
            <div className="settings-row">
              <span>{t("settings.hotkey.mouseTitle")} <span className="badge">BETA</span><div className="field-hint">{t("settings.hotkey.mouseDescription")}</div></span>
              <Toggle
                checked={mouse}
                onChange={(enabled) => {
                  const config = { recording_button: enabled ? "middle" : null, freemode_button: enabled ? "middle" : null };
                  invoke("update_mouse_config", { enabled, config }).then(() => setMouse(enabled), (e) => console.error("[HotkeyUpgrade] mouse failed:", typeof e === "string" ? e : ""));
                }}
              />
            </div>
            {error ? <p className="field-error" data-testid="wizard-error">{error}</p> : null}
            <button type="button" className="primary" data-testid="wizard-complete" data-autofocus disabled={saving} onClick={() => void complete()}>{saving ? t("hotkeyUpgrade.saving") : t("hotkeyUpgrade.complete")}</button>
          </>
        )}
      </div>
    </div>
  );
}
