import { useEffect } from "react";
import { startPage } from "../../runtime/page";
import { t } from "../../runtime/i18n";
import { invoke, listen } from "../../runtime/ipc";
import { THEME_CHANGED_EVENT, THEME_STORAGE_KEY } from "../../runtime/theme";
import { currentWindow } from "../../plugins/window";
import { useEscape } from "../../runtime/useEscape";
import "./tray-menu.css";

function hide(): void {
  currentWindow.hide().catch((error: unknown) => console.error("[TrayMenu] Failed to hide the window:", error));
}

// The stored theme is applied by the page's pre-paint script; later changes
// arrive from the main window.
void listen<{ theme?: unknown } | null>(THEME_CHANGED_EVENT, ({ payload }) => {
  const theme = payload?.theme;
  if (theme !== "light" && theme !== "dark") return;
  document.documentElement.setAttribute("data-theme", theme);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // the open menu still follows the change
  }
}).catch(() => {});

function TrayMenuPage() {
  useEffect(() => {
    window.addEventListener("blur", hide);
    return () => window.removeEventListener("blur", hide);
  }, []);
  // A menu closes on Escape as well.
  useEscape(true, hide);

  const showMain = () => {
    invoke("show_main_window").then(hide, (error: unknown) => console.error("[TrayMenu] Failed to show the main window:", error));
  };
  const quit = () => {
    invoke("quit_app").catch((error: unknown) => console.error("[TrayMenu] Failed to quit:", error));
  };

  return (
    <div className="tray-menu" data-testid="tray-menu-root" role="menu">
      <div className="tray-menu-item" role="menuitem" data-testid="tray-show-main" onClick={showMain}>
        {t("tray.showMainWindow")}
      </div>
      <div className="tray-menu-divider" role="separator" />
      <div className="tray-menu-item" role="menuitem" data-testid="tray-quit" onClick={quit}>
        {t("tray.quit")}
      </div>
    </div>
  );
}

startPage("tray-menu", <TrayMenuPage />);
