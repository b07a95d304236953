import { useEffect, useRef, type KeyboardEvent } from "react";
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
  const root = useRef<HTMLDivElement | null>(null);
  const items = () => [...(root.current?.querySelectorAll<HTMLButtonElement>(".tray-menu-item") ?? [])];
  // Each time the window is shown and takes the focus, the first entry has
  // it: the arrow keys move on, Enter or Space chooses.
  useEffect(() => {
    const take = () => {
      if (!items().includes(document.activeElement as HTMLButtonElement)) items()[0]?.focus();
    };
    take();
    window.addEventListener("focus", take);
    window.addEventListener("blur", hide);
    return () => {
      window.removeEventListener("focus", take);
      window.removeEventListener("blur", hide);
    };
  }, []);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const list = items();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const next = event.key === "ArrowDown" ? at + 1 : event.key === "ArrowUp" ? (at < 0 ? list.length - 1 : at - 1) : event.key === "Home" ? 0 : event.key === "End" ? list.length - 1 : null;
    if (next === null || !list.length) return;
    event.preventDefault();
    list[(next + list.length) % list.length]?.focus();
  };
  // A menu closes on Escape as well.
  useEscape(true, hide);

  const showMain = () => {
    invoke("show_main_window").then(hide, (error: unknown) => console.error("[TrayMenu] Failed to show the main window:", error));
  };
  const quit = () => {
    invoke("quit_app").catch((error: unknown) => console.error("[TrayMenu] Failed to quit:", error));
  };

  return (
    <div className="tray-menu" data-testid="tray-menu-root" role="menu" ref={root} onKeyDown={onKeyDown}>
      <button type="button" className="tray-menu-item" role="menuitem" data-testid="tray-show-main" onClick={showMain}>
        {t("tray.showMainWindow")}
      </button>
      <div className="tray-menu-divider" role="separator" />
      <button type="button" className="tray-menu-item" role="menuitem" data-testid="tray-quit" onClick={quit}>
        {t("tray.quit")}
      </button>
    </div>
  );
}

startPage("tray-menu", <TrayMenuPage />);
