import { useDialog } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { keysDisplay } from "../settings/hotkeys";

export function WhatsNewDialog(props: { open: boolean; onClose(): void; onDemo?(): void }) {
  const dialog = useDialog({ open: props.open, onClose: props.onClose });
  if (!props.open) return null;
  return (
    <div className="shell-dialog-backdrop" data-testid="whats-new" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="shell-dialog" {...dialog}>
        <button type="button" className="dialog-close" aria-label={t("common.close")} onClick={props.onClose}>×</button>
        <img src="/logo.png" alt="" width={48} height={48} />
        <h2>{t("home.whatsNew.heading")}</h2>
        <p>{t("home.whatsNew.subtitle")}</p>
        <ul className="whats-new-features">
          <li>
            <strong>{t("home.whatsNew.assistantTitle")}</strong> {t("home.whatsNew.assistantBody")}{" "}
            {props.onDemo ? <button type="button" className="link" data-testid="whats-new-demo" onClick={props.onDemo}>{t("home.whatsNew.viewDemo")}</button> : null}
          </li>
          <li><strong>{t("home.whatsNew.knowledgeTitle")}</strong> {t("home.whatsNew.knowledgeBody")}</li>
          <li><strong>{t("home.whatsNew.skillsTitle")}</strong> {t("home.whatsNew.skillsBody")}</li>
        </ul>
        <button type="button" className="primary" data-testid="whats-new-start" data-autofocus onClick={props.onClose}>{t("home.whatsNew.getStarted")}</button>
      </div>
    </div>
  );
}

type Obj = Record<string, unknown>;

function actionLabel(action: unknown): string {
  if (action === "VoiceInput") return t("home.hotkey.actionDictation");
  if (action === "VoiceAssistant") return t("home.hotkey.actionAssistant");
  return t("home.guide.noAction");
}

// The usage guide: how the current shortcut's tap and hold work.
export function UsageGuide(props: { open: boolean; settings: Obj; onClose(): void }) {
  const dialog = useDialog({ open: props.open, onClose: props.onClose });
  if (!props.open) return null;
  const s = props.settings;
  const keysOf = (v: unknown) => (v && typeof v === "object" && Array.isArray((v as Obj)["keys"]) ? ((v as Obj)["keys"] as string[]) : []);
  const unified = keysOf(s["unified_hotkey"]);
  const keys = unified.length ? unified : keysOf(s["freemode_hotkey"]);
  const mode = s["unified_hotkey_mode"] ?? "ShortPressRecord";
  const short = s["short_press_action"] ?? (mode === "LongPressRecord" ? "VoiceAssistant" : "VoiceInput");
  const long = s["long_press_action"] ?? (mode === "LongPressRecord" ? "VoiceInput" : "VoiceAssistant");
  const anyAction = short !== "None" || long !== "None";
  const label = keys.length ? keysDisplay(keys) : "Ctrl + Super";
  return (
    <div className="shell-dialog-backdrop" data-testid="usage-guide" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="shell-dialog" {...dialog}>
        <button type="button" className="dialog-close" aria-label={t("common.close")} onClick={props.onClose}>×</button>
        <h2>{t("home.guide.title", { longAction: actionLabel(long), shortAction: actionLabel(short) })}</h2>
        <p data-testid="usage-guide-subtitle">
          {!keys.length ? t("home.guide.noShortcut") : !anyAction ? t("home.guide.noActions") : (
            <>
              {t("home.guide.press")} <kbd>{label}</kbd> {t("home.guide.inAnyApp")}
            </>
          )}
        </p>
        <div className="guide-demos">
          <div className="home-card"><strong>{t("settings.hotkey.tapTitle")}</strong> <kbd>{label}</kbd> → {actionLabel(short)}</div>
          <div className="home-card"><strong>{t("settings.hotkey.holdTitle")}</strong> <kbd>{label}</kbd> → {actionLabel(long)}</div>
        </div>
      </div>
    </div>
  );
}
