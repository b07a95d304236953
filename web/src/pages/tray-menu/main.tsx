import { startPage } from "../../runtime/page";
import { t } from "../../runtime/i18n";
import "./tray-menu.css";

function TrayMenuPage() {
  return (
    <div className="page-tray-menu" data-testid="tray-menu-root">
      <span>{t("tray.home")}</span>
    </div>
  );
}

startPage("tray-menu", <TrayMenuPage />);
