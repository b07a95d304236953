import { useCallback, useEffect, useRef, useState } from "react";
import { ConfirmDialog, SaveStatusPill, Segmented, Toggle, useDialog } from "../../../controls";
import { XIcon } from "../../../controls/icons";
import { t } from "../../../runtime/i18n";
import { appVersion, errorText, invoke, openUrl, restartApp } from "../../../runtime/ipc";
import { onLinux } from "../../../runtime/platform";
import { useTheme, type Settings } from "../../../runtime/ThemeProvider";
import { useEvent } from "../../../runtime/useEvent";
import type { ThemeMode } from "../../../runtime/theme";
import { loadAutostart } from "../../../plugins/autostartLoader";
import { storageSet } from "../shell/startup";
import type { AudioDevice, PageProps, SettingsTab, UpdateInfo } from "../shell/types";
import { HotkeyCapture } from "./HotkeyCapture";
import { LanguagePicker } from "./LanguagePicker";
import { isValidProxyUrl } from "./proxy";
import { useSaver } from "./useSaver";
import { UpdateDialog } from "./UpdateDialog";
import { openFolder } from "../shell/openFolder";

type Obj = Record<string, unknown>;
const log = (what: string) => (e: unknown) => console.error(`[Settings] ${what} failed:`, typeof e === "string" ? e : e instanceof Error ? e.message : "");
const TABS: SettingsTab[] = ["hotkey", "recording", "system", "lab", "about"];
export const DEFAULT_RULES = "(um|uh|ah)[,.]? => \n[.]$ =>";
export const WEBSITE_URL = "https://dovize.com";
export const PRIVACY_URL = "https://dovize.com/privacy";
export const TERMS_URL = "https://dovize.com/terms";

export interface SettingsPageProps extends PageProps {
  tab: SettingsTab;
  onTab(tab: SettingsTab): void;
  devices: AudioDevice[];
  reloadDevices(): Promise<void>;
  refreshCounter: number;
  update: UpdateInfo | null;
  updateBadge: boolean;
  dismissBadge(): void;
  clearUpdate(): void;
  setUpdate(update: UpdateInfo | null): void;
  onLeave(): void;
}

const DEVICE_TYPES: Record<string, string> = {
  usb: "usb", built_in: "builtIn", bluetooth: "bluetooth", thunderbolt: "thunderbolt", firewire: "firewire", pci: "pci", line: "line", spdif: "spdif",
  hdmi: "hdmi", display_port: "displayPort", network: "network", virtual: "virtual", aggregate: "aggregate", avb: "avb", continuity: "continuity", unknown: "unknown",
};
const typeLabel = (type: string | undefined) => t(`audioDevice.types.${DEVICE_TYPES[type ?? "unknown"] ?? "unknown"}`);

export function deviceLabel(devices: AudioDevice[], id: unknown): string {
  const device = devices.find((d) => d.id === id);
  if (!device || device.id === "system") {
    const auto = devices.find((d) => d.id === "system");
    return auto?.resolved_device_name ? t("audioDevice.withDetail", { name: t("audioDevice.autoSelect"), detail: auto.resolved_device_name }) : t("audioDevice.autoSelect");
  }
  return t("audioDevice.withDetail", { name: device.name, detail: typeLabel(device.device_type) });
}

export function litBars(level: number): number {
  return Math.ceil(Math.min(1, Math.max(0, level) * 40) * 7);
}

function Row(props: { title: string; description?: string; children?: React.ReactNode; testId?: string }) {
  return (
    <div className="settings-row" data-testid={props.testId}>
      <div className="settings-row-text">
        <div className="settings-row-title">{props.title}</div>
        {props.description ? <div className="settings-row-description">{props.description}</div> : null}
      </div>
      <div className="settings-row-control">{props.children}</div>
    </div>
  );
}

const inputProps = { spellCheck: false, autoComplete: "off", autoCorrect: "off", autoCapitalize: "off" } as const;

function ActionChoice(props: { value: unknown; onChange(v: string): void; testId: string }) {
  return (
    <select data-testid={props.testId} value={typeof props.value === "string" ? props.value : "None"} onChange={(e) => props.onChange(e.target.value)}>
      <option value="VoiceInput">{t("settings.hotkey.actionDictation")}</option>
      <option value="VoiceAssistant">{t("settings.hotkey.actionAssistant")}</option>
      <option value="None">{t("settings.hotkey.actionNone")}</option>
    </select>
  );
}

function DeviceMenu(props: { devices: AudioDevice[]; selected: string; onSelect(id: string): void; onClose(): void }) {
  const [monitor, setMonitor] = useState<"starting" | "running" | { error: string }>("starting");
  const [level, setLevel] = useState<number | null>(null);
  const selectedRef = useRef(props.selected);
  selectedRef.current = props.selected;
  useEffect(() => {
    setMonitor("starting");
    setLevel(null);
    invoke("start_volume_monitoring", { deviceId: props.selected }).then(
      () => setMonitor("running"),
      (e) => setMonitor({ error: typeof e === "string" ? e : "" }),
    );
  }, [props.selected, props.devices]);
  useEvent<{ device_id?: string; rms_level?: number }>("real-time-volume", ({ payload }) => {
    if (!payload || payload.device_id !== selectedRef.current) return;
    setLevel(typeof payload.rms_level === "number" ? payload.rms_level : 0);
  });
  // The chosen device has the focus, also once the list comes after the dialog.
  const dialog = useDialog({ view: props.devices.length > 0, onClose: props.onClose });
  const lit = level === null ? 0 : litBars(level);
  return (
    <div className="settings-dialog-backdrop" data-testid="device-menu" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="settings-dialog" {...dialog} aria-label={t("audioDevice.selectMicrophone")}>
        <div className="settings-dialog-head">
          <h3>{t("audioDevice.selectMicrophone")}</h3>
          <button type="button" className="icon-only" data-testid="device-menu-close" aria-label={t("common.close")} onClick={props.onClose}><XIcon size={14} /></button>
        </div>
        <ul className="device-list">
          {props.devices.map((d) => (
            <li key={d.id}>
              <button type="button" className={d.id === props.selected ? "selected" : ""} aria-pressed={d.id === props.selected} data-autofocus={d.id === props.selected ? "" : undefined} data-testid={`device-${d.id}`} onClick={() => props.onSelect(d.id)}>
                <span>
                  {d.id === "system" ? t("audioDevice.autoSelect") : d.name}
                  {d.id === props.selected ? <span className="device-check" aria-hidden="true">✓</span> : null}
                </span>
                <small>{d.id === "system" ? t("audioDevice.autoPriority") : typeLabel(d.device_type)}</small>
              </button>
            </li>
          ))}
        </ul>
        <div className="level-meter" data-testid="level-meter" data-lit={lit}>
          {Array.from({ length: 7 }, (_, i) => <span key={i} className={i < lit ? "lit" : ""} />)}
          <span className="level-text">
            {typeof monitor === "object" ? `${t("audioDevice.monitorFailed")}: ${monitor.error}` : monitor === "starting" ? t("audioDevice.startingMonitor") : level === null ? t("audioDevice.detecting") : ""}
          </span>
        </div>
      </div>
    </div>
  );
}

export default function SettingsPage(props: SettingsPageProps) {
  const { settings } = props;
  const theme = useTheme();
  const networkBefore = useRef<unknown>(settings["network"]);
  const onFailure = useCallback(
    (tree: Settings) => {
      // A failed save that changed the network section puts the old one back.
      const previous = networkBefore.current;
      props.setSettings((current) => (current["network"] === tree["network"] && tree["network"] !== previous ? { ...current, network: previous } : current));
    },
    [props],
  );
  const saver = useSaver(props.save, onFailure);
  const apply = useCallback((tree: Settings) => props.setSettings(tree), [props]);
  const [deviceMenu, setDeviceMenu] = useState(false);
  const [autostart, setAutostart] = useState(false);
  const [version, setVersion] = useState("");
  const [updateState, setUpdateState] = useState<"idle" | "checking" | "latest" | "failed">("idle");
  // Why the last check failed, shown until the next one.
  const [checkReason, setCheckReason] = useState<string | null>(null);
  const [updateDialog, setUpdateDialog] = useState(false);
  const [testText, setTestText] = useState("Um Dovize is a communication agent.");
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [testing, setTesting] = useState(false);
  const [resetConfirm, setResetConfirm] = useState(false);
  const [proxyError, setProxyError] = useState(false);

  const edit = (patch: Obj) => ({ ...props.current(), ...patch });
  const now = (patch: Obj) => {
    networkBefore.current = props.current()["network"];
    const tree = edit(patch);
    apply(tree);
    saver.now(tree);
  };
  const later = (patch: Obj) => {
    networkBefore.current = props.current()["network"];
    saver.later(edit(patch), apply);
  };

  const readAutostart = useCallback(async () => {
    try {
      const plugin = await loadAutostart();
      setAutostart(await plugin.isEnabled());
    } catch (e) {
      log("autostart read")(e);
    }
  }, []);
  useEffect(() => {
    if (!(localStorage.getItem("hasCompletedOnboarding") === "true")) return;
    void readAutostart();
  }, [readAutostart, props.refreshCounter]);
  useEffect(() => {
    const reread = () => void readAutostart();
    const changed = (e: Event) => {
      const enabled = (e as CustomEvent<{ enabled?: unknown }>).detail?.enabled;
      if (typeof enabled === "boolean") setAutostart(enabled);
    };
    window.addEventListener("permissions-ready", reread);
    window.addEventListener("refresh-settings", reread);
    window.addEventListener("autostart-changed", changed);
    return () => {
      window.removeEventListener("permissions-ready", reread);
      window.removeEventListener("refresh-settings", reread);
      window.removeEventListener("autostart-changed", changed);
    };
  }, [readAutostart]);
  useEffect(() => {
    appVersion().then((v) => setVersion(typeof v === "string" ? v : ""), log("version"));
  }, []);
  useEffect(() => {
    if (props.update && props.tab === "about") setUpdateDialog(true);
  }, [props.update, props.tab]);

  const switchAutostart = async (on: boolean) => {
    setAutostart(on);
    try {
      const plugin = await loadAutostart();
      if (on) await plugin.enable();
      else await plugin.disable();
    } catch (e) {
      log("autostart")(e);
      setAutostart(!on);
    }
  };

  const openDeviceMenu = () => {
    setDeviceMenu(true);
    void props.reloadDevices();
    void invoke("start_device_monitoring").catch(log("start_device_monitoring"));
  };
  const closeDeviceMenu = () => {
    setDeviceMenu(false);
    void invoke("stop_device_monitoring").catch(log("stop_device_monitoring"));
    void invoke("stop_volume_monitoring").catch(log("stop_volume_monitoring"));
  };

  const checkUpdate = async () => {
    setUpdateState("checking");
    setCheckReason(null);
    try {
      const found = await invoke<UpdateInfo | null>("check_for_update");
      if (found && found.version) {
        props.setUpdate(found);
        setUpdateState("idle");
        setUpdateDialog(true);
      } else {
        props.clearUpdate();
        setUpdateState("latest");
        window.setTimeout(() => setUpdateState("idle"), 3000);
      }
    } catch (e) {
      log("check_for_update")(e);
      setCheckReason(errorText(e) || null);
      setUpdateState("failed");
      window.setTimeout(() => setUpdateState("idle"), 3000);
    }
  };

  const runNormalizationTest = async () => {
    const rules = String(settings["text_normalization_rules"] ?? "");
    if (!testText.trim()) return setTestResult({ ok: false, text: t("settings.lab.enterTestText") });
    if (!rules.trim()) return setTestResult({ ok: false, text: t("settings.lab.enterRules") });
    setTesting(true);
    try {
      const out = await invoke<string>("test_text_normalization", { testText, rulesText: rules });
      setTestResult({ ok: true, text: typeof out === "string" ? out : JSON.stringify(out) });
    } catch (e) {
      setTestResult({ ok: false, text: `${t("settings.lab.errorPrefix")}${typeof e === "string" ? e : ""}` });
    } finally {
      setTesting(false);
    }
  };

  const ai = (settings["ai"] ?? {}) as Obj;
  const inputAssistant = (ai["input_assistant"] ?? {}) as Obj;
  const memory = (ai["memory_learning"] ?? {}) as Obj;
  const chat = (settings["chat"] ?? {}) as Obj;
  const network = (settings["network"] ?? {}) as Obj;
  const proxyMode = typeof network["proxy_mode"] === "string" ? network["proxy_mode"] : "auto";
  const proxyUrl = typeof network["proxy_url"] === "string" ? network["proxy_url"] : "";
  const keysOf = (v: unknown) => (v && typeof v === "object" && Array.isArray((v as Obj)["keys"]) ? ((v as Obj)["keys"] as string[]) : []);
  const unifiedKeys = keysOf(settings["unified_hotkey"]);
  const shownKeys = unifiedKeys.length ? unifiedKeys : keysOf(settings["freemode_hotkey"]);
  const mouseOn = settings["enable_mouse_trigger"] === true;

  const saveProxy = (mode: string, url: string, delayed: boolean) => {
    const tree = edit({ network: { ...((props.current()["network"] as Obj) ?? {}), proxy_mode: mode, proxy_url: url } });
    networkBefore.current = props.current()["network"];
    if (mode === "manual" && !isValidProxyUrl(url)) {
      apply(tree);
      setProxyError(true);
      saver.drop();
      saver.setStatus("failed");
      return;
    }
    setProxyError(false);
    if (delayed) saver.later(tree, apply);
    else {
      apply(tree);
      saver.now(tree);
    }
  };

  const setMouse = async (enabled: boolean) => {
    const config = { recording_button: enabled ? "middle" : null, freemode_button: enabled ? "middle" : null };
    try {
      await invoke("update_mouse_config", { enabled, config });
      props.setSettings((current) => ({ ...current, enable_mouse_trigger: enabled, mouse_trigger: config }));
    } catch (e) {
      log("update_mouse_config")(e);
    }
  };

  let body: React.ReactNode = null;
  if (props.tab === "hotkey") {
    body = (
      <>
        <HotkeyCapture
          keys={shownKeys}
          onCapture={(keys) =>
            now({
              unified_hotkey: { keys, block_keys: true },
              unified_hotkey_mode: settings["unified_hotkey_mode"] ?? "ShortPressRecord",
              short_press_action: settings["short_press_action"] ?? "VoiceInput",
              long_press_action: settings["long_press_action"] ?? "VoiceAssistant",
            })
          }
        />
        <button type="button" className="link" data-testid="settings-demo" title={t("settings.hotkey.watchDemo")} onClick={() => window.dispatchEvent(new CustomEvent("darovorurevu:open-usage-guide"))}>{t("settings.hotkey.demo")}</button>
        {shownKeys.length ? (
          <div className="action-cards">
            <Row title={t("settings.hotkey.holdTitle")} description={t("settings.hotkey.holdDescription")}>
              <ActionChoice testId="long-action" value={settings["long_press_action"] ?? "VoiceAssistant"} onChange={(v) => now({ long_press_action: v })} />
            </Row>
            <Row title={t("settings.hotkey.tapTitle")} description={t("settings.hotkey.tapDescription")}>
              <ActionChoice testId="short-action" value={settings["short_press_action"] ?? "VoiceInput"} onChange={(v) => now({ short_press_action: v })} />
            </Row>
          </div>
        ) : null}
        <Row title={t("settings.hotkey.mouseTitle")} description={t("settings.hotkey.mouseDescription")}>
          <Toggle testId="mouse-mode" checked={mouseOn} onChange={(v) => void setMouse(v)} />
        </Row>
        <Row title={t("settings.hotkey.escTitle")} description={t("settings.hotkey.escDescription")}>
          <Toggle testId="esc-cancel" checked={settings["esc_cancel_enabled"] !== false} onChange={(v) => later({ esc_cancel_enabled: v })} />
        </Row>
      </>
    );
  } else if (props.tab === "recording") {
    body = (
      <>
        <Row title={t("settings.recording.microphone")}>
          <button type="button" data-testid="microphone-select" onClick={openDeviceMenu}>{deviceLabel(props.devices, settings["audio_device"])}</button>
        </Row>
        <Row title={t("settings.recording.muteTitle")} description={t("settings.recording.muteDescription")}>
          <Toggle testId="mute-while-recording" checked={settings["mute_while_recording"] === true} onChange={(v) => later({ mute_while_recording: v })} />
        </Row>
        <Row title={t("settings.recording.folderTitle")}>
          <button type="button" onClick={() => void openFolder("open_recordings_dir", undefined, props.toast)}>{t("settings.recording.openFolder")}</button>
        </Row>
        {deviceMenu ? (
          <DeviceMenu
            devices={props.devices}
            selected={typeof settings["audio_device"] === "string" ? settings["audio_device"] : "system"}
            onClose={closeDeviceMenu}
            onSelect={(id) => {
              later({ audio_device: id });
              void invoke("set_audio_device", { deviceId: id }).catch(log("set_audio_device"));
            }}
          />
        ) : null}
      </>
    );
  } else if (props.tab === "system") {
    const provider = ((settings["asr"] ?? {}) as Obj)["provider"];
    body = (
      <>
        <h3>{t("settings.system.languageSection")}</h3>
        <Row title={t("settings.transcription.recognitionLanguage")}>
          <LanguagePicker
            value={typeof settings["language"] === "string" ? settings["language"] : "auto"}
            provider={typeof provider === "string" ? provider : ""}
            onChange={(code) => later({ language: code })}
            onSwitch={(code) => later({ language: code, asr: { ...((props.current()["asr"] as Obj) ?? {}), provider: "dovize_member" } })}
          />
        </Row>
        <h3>{t("settings.system.assistantSection")}</h3>
        <Row title={t("settings.system.useScreenTitle")} description={t("settings.system.useScreenDescription")}>
          <Toggle
            testId="use-screenshot"
            checked={inputAssistant["use_screenshot"] !== false}
            onChange={(v) => now({ ai: { ...((props.current()["ai"] as Obj) ?? {}), input_assistant: { ...(((props.current()["ai"] as Obj)?.["input_assistant"] as Obj) ?? {}), use_screenshot: v } } })}
          />
        </Row>
        <h3>{t("settings.system.appearanceSection")}</h3>
        <Row title={t("settings.system.theme")}>
          <Segmented<ThemeMode>
            testId="theme-mode"
            value={theme.mode}
            onChange={theme.setMode}
            segments={[
              { value: "light", label: t("settings.system.themeLight") },
              { value: "dark", label: t("settings.system.themeDark") },
              { value: "system", label: t("settings.system.themeSystem") },
            ]}
          />
        </Row>
        <h3>{t("settings.system.startupSection")}</h3>
        <Row testId="autostart-row" title={t("settings.system.launchAtLogin")} description={t(onLinux() ? "settings.system.linux.launchAtLoginDescription" : "settings.system.launchAtLoginDescription", { name: t("app.name") })}>
          <Toggle testId="autostart" checked={autostart} onChange={(v) => void switchAutostart(v)} />
        </Row>
        <Row title={t("settings.system.silentStart")} description={t("settings.system.silentStartDescription")}>
          <Toggle testId="silent-start" checked={settings["silent_start"] === true} onChange={(v) => later({ silent_start: v })} />
        </Row>
        <h3>{t("settings.system.proxySection")}</h3>
        <Row title={t("settings.system.proxyMode")} description={t(`settings.system.proxyModeDescriptions.${proxyMode}`)}>
          <select data-testid="proxy-mode" value={proxyMode} onChange={(e) => saveProxy(e.target.value, proxyUrl, false)}>
            <option value="auto">{t("settings.system.proxyModes.auto")}</option>
            <option value="system">{t("settings.system.proxyModes.system")}</option>
            <option value="manual">{t("settings.system.proxyModes.manual")}</option>
            <option value="none">{t("settings.system.proxyModes.none")}</option>
          </select>
        </Row>
        {proxyMode === "manual" ? (
          <div className="proxy-field">
            <input data-testid="proxy-url" {...inputProps} placeholder="http://127.0.0.1:7890" value={proxyUrl} onChange={(e) => saveProxy("manual", e.target.value, true)} />
            <div className={proxyError ? "field-error" : "field-hint"} data-testid="proxy-hint">{proxyError ? t("settings.system.proxyInvalid") : t("settings.system.proxyHint")}</div>
          </div>
        ) : null}
        {settings["use_direct_input"] !== true ? (
          <div data-testid="clipboard-section">
            <h3>{t("settings.system.clipboardSection")}</h3>
            <Row title={t("settings.system.keepClipboard")} description={t("settings.system.keepClipboardDescription")}>
              <Toggle testId="keep-clipboard" checked={settings["save_transcription_to_clipboard"] === true} onChange={(v) => later({ save_transcription_to_clipboard: v })} />
            </Row>
          </div>
        ) : null}
        <h3>{t("settings.logging.title")}</h3>
        <Row title={t("settings.logging.enable")} description={t("settings.logging.enableDescription")}>
          <Toggle testId="enable-logging" checked={settings["enable_logging"] !== false} onChange={(v) => later({ enable_logging: v })} />
        </Row>
        <Row title={t("settings.logging.folder")}>
          <button type="button" onClick={() => void openFolder("open_log_dir", undefined, props.toast)}>{t("settings.logging.openFolder")}</button>
        </Row>
      </>
    );
  } else if (props.tab === "lab") {
    const rules = typeof settings["text_normalization_rules"] === "string" ? settings["text_normalization_rules"] : "";
    body = (
      <>
        <p className="settings-tab-intro">{t("settings.lab.intro")}</p>
        <Row title={t("settings.lab.normalization")} description={t("settings.lab.normalizationDescription")}>
          <Toggle testId="normalization" checked={settings["text_normalization_enabled"] === true} onChange={(v) => later({ text_normalization_enabled: v })} />
        </Row>
        {settings["text_normalization_enabled"] === true ? (
          <div className="rules-editor">
            <label>{t("settings.lab.rules")}</label>
            <textarea data-testid="rules" rows={6} {...inputProps} value={rules} onChange={(e) => later({ text_normalization_rules: e.target.value })} />
            <div className="field-hint">{t("settings.lab.rulesHint")}</div>
            <button type="button" onClick={() => setResetConfirm(true)}>{t("settings.lab.resetRules")}</button>
            <label>{t("settings.lab.testText")}</label>
            <input data-testid="rules-test-text" {...inputProps} value={testText} onChange={(e) => setTestText(e.target.value)} />
            <button type="button" data-testid="rules-test" disabled={testing} onClick={() => void runNormalizationTest()}>{testing ? t("settings.lab.testing") : t("settings.lab.testRegex")}</button>
            {testResult ? <div className={testResult.ok ? "tip-success" : "tip-error"} data-testid="rules-result">{testResult.text}</div> : null}
          </div>
        ) : null}
        <Row title={t("settings.lab.directInput")} description={t("settings.lab.directInputDescription")}>
          <Toggle testId="direct-input" checked={settings["use_direct_input"] === true} onChange={(v) => later({ use_direct_input: v })} />
        </Row>
        <Row title={t("settings.lab.beta")} description={t("settings.lab.betaDescription")}>
          <Toggle
            testId="beta"
            checked={settings["test_plan"] === true}
            onChange={(v) => {
              storageSet("updateCheckMetadata", null);
              props.clearUpdate();
              setUpdateDialog(false);
              later({ test_plan: v });
            }}
          />
        </Row>
        <Row title={t("settings.lab.recall")} description={t("settings.lab.recallDescription")}>
          <Toggle testId="recall-visible" checked={memory["recall_homepage_visible"] !== false} onChange={(v) => later({ ai: { ...((props.current()["ai"] as Obj) ?? {}), memory_learning: { ...(((props.current()["ai"] as Obj)?.["memory_learning"] as Obj) ?? {}), recall_homepage_visible: v } } })} />
        </Row>
        <Row title={t("settings.lab.chat")}>
          <Toggle testId="chat-visible" checked={chat["sidebar_visible"] !== false} onChange={(v) => later({ chat: { ...((props.current()["chat"] as Obj) ?? {}), sidebar_visible: v } })} />
        </Row>
        <h3>{t("settings.lab.debugMode")}</h3>
        <Row title={t("settings.lab.agentLog")} description={t("settings.lab.agentLogDescription")}>
          <Toggle testId="debug-mode" checked={settings["debug_mode"] === true} onChange={(v) => later({ debug_mode: v })} />
        </Row>
        <ConfirmDialog
          open={resetConfirm}
          title={t("settings.lab.resetTitle")}
          message={t("settings.lab.resetMessage")}
          onCancel={() => setResetConfirm(false)}
          onConfirm={() => {
            setResetConfirm(false);
            later({ text_normalization_rules: DEFAULT_RULES });
          }}
        />
      </>
    );
  } else {
    body = (
      <div className="about-tab">
        <img src="/logo.png" alt="" width={64} height={64} />
        <h2>{t("app.name")}</h2>
        <span className="version-pill" data-testid="version">{version ? `v${version}` : ""}</span>
        <button type="button" data-testid="check-update" disabled={updateState === "checking"} onClick={() => void checkUpdate()}>
          {updateState === "checking" ? t("about.checking") : updateState === "latest" ? t("about.upToDate") : updateState === "failed" ? t("about.checkFailed") : t("about.checkForUpdates")}
        </button>
        {checkReason ? <p className="field-error" role="status" data-testid="update-check-reason">{t("about.checkFailed")}: {checkReason}</p> : null}
        <p className="tagline">“{t("app.tagline")}”</p>
        <div className="about-links">
          <button type="button" className="link" onClick={() => void openUrl(WEBSITE_URL).catch(log("open"))}>{t("about.website")}</button>
          <button type="button" className="link" onClick={() => void openUrl(PRIVACY_URL).catch(log("open"))}>{t("about.privacy")}</button>
          <button type="button" className="link" onClick={() => void openUrl(TERMS_URL).catch(log("open"))}>{t("about.terms")}</button>
        </div>
        {updateDialog && props.update ? <UpdateDialog update={props.update} onLater={() => setUpdateDialog(false)} restart={restartApp} /> : null}
      </div>
    );
  }

  return (
    <div className="settings-page" data-testid="settings-page" data-tab={props.tab}>
      <aside className="settings-nav">
        <button type="button" data-testid="back-to-app" onClick={props.onLeave}>{t("settings.nav.backToApp")}</button>
        {TABS.map((tab) => (
          <button
            key={tab}
            type="button"
            data-testid={`tab-${tab}`}
            className={props.tab === tab ? "active" : ""}
            onClick={() => {
              props.onTab(tab);
              if (tab === "about") props.dismissBadge();
            }}
          >
            {t(`settings.nav.${tab}`)}
            {tab === "about" && props.updateBadge ? <span className="dot" data-testid="about-dot" /> : null}
          </button>
        ))}
      </aside>
      <section className="settings-content">
        {props.tab !== "hotkey" && props.tab !== "about" ? <h2>{t(`settings.nav.${props.tab}`)}</h2> : null}
        {body}
      </section>
      <SaveStatusPill status={saver.status} onHidden={() => saver.setStatus("idle")} />
    </div>
  );
}
