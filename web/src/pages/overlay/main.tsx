import { startPage } from "../../runtime/page";
import { t } from "../../runtime/i18n";
import "./overlay.css";

function OverlayPage() {
  return (
    <div className="page-overlay" data-testid="overlay-root">
      <span>{t("overlay.transcribing")}</span>
    </div>
  );
}

startPage("overlay", <OverlayPage />);
