import { useEffect } from "react";
import { t } from "../../../runtime/i18n";

function useEscape(open: boolean, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, close]);
}

export function WhatsNewDialog(props: { open: boolean; onClose(): void }) {
  useEscape(props.open, props.onClose);
  if (!props.open) return null;
  return (
    <div className="shell-dialog-backdrop" data-testid="whats-new" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="shell-dialog" role="dialog" aria-modal="true">
        <button type="button" className="dialog-close" aria-label={t("common.close")} onClick={props.onClose}>×</button>
        <img src="/logo.png" alt="" width={48} height={48} />
        <h2>{t("home.whatsNew.heading")}</h2>
        <p>{t("home.whatsNew.subtitle")}</p>
        <ul className="whats-new-features">
          <li><strong>{t("home.whatsNew.assistantTitle")}</strong> {t("home.whatsNew.assistantBody")}</li>
          <li><strong>{t("home.whatsNew.knowledgeTitle")}</strong> {t("home.whatsNew.knowledgeBody")}</li>
          <li><strong>{t("home.whatsNew.skillsTitle")}</strong> {t("home.whatsNew.skillsBody")}</li>
        </ul>
        <button type="button" className="primary" data-testid="whats-new-start" onClick={props.onClose}>{t("home.whatsNew.getStarted")}</button>
      </div>
    </div>
  );
}
