import { startPage } from "../../runtime/page";
import { t } from "../../runtime/i18n";
import "./notification.css";

function NotificationPage() {
  return (
    <div className="page-notification" data-testid="notification-root">
      <span>{t("notification.close")}</span>
    </div>
  );
}

startPage("notification", <NotificationPage />);
