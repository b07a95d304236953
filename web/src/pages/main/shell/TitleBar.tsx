// The frameless main window's own title bar and window buttons. Close hides the
// window; the page and its state stay as they are.
import { useEffect, useState } from "react";
import { t } from "../../../runtime/i18n";
import { currentWindow } from "../../../plugins/window";

const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : "");
const logged = (what: string) => (e: unknown) => console.error(`[TitleBar] ${what} failed:`, errText(e));

// The maximised state, re-read on every resize of the window.
function useMaximized(): [boolean, () => void] {
  const [maximized, setMaximized] = useState(false);
  const reread = () =>
    void currentWindow
      .isMaximized()
      .then((value) => setMaximized(value === true))
      .catch(logged("is_maximized"));
  useEffect(() => {
    reread();
    window.addEventListener("resize", reread);
    return () => window.removeEventListener("resize", reread);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return [maximized, reread];
}

export function WindowButtons() {
  const [maximized, reread] = useMaximized();
  const label = maximized ? t("titlebar.restore") : t("titlebar.maximize");
  return (
    <div className="window-buttons" data-testid="window-buttons">
      <button type="button" className="window-button" data-testid="window-minimize" aria-label={t("titlebar.minimize")} title={t("titlebar.minimize")}
        onClick={() => void currentWindow.minimize().catch(logged("minimize"))}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M0 5h10" stroke="currentColor" /></svg>
      </button>
      <button type="button" className="window-button" data-testid="window-maximize" data-maximized={maximized ? "true" : "false"} aria-label={label} title={label}
        onClick={() => void currentWindow.toggleMaximize().then(reread, logged("toggle_maximize"))}>
        {maximized ? (
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M2.5 0.5h7v7M0.5 2.5h7v7h-7z" fill="none" stroke="currentColor" /></svg>
        ) : (
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" /></svg>
        )}
      </button>
      <button type="button" className="window-button close" data-testid="window-close" aria-label={t("titlebar.close")} title={t("titlebar.close")}
        onClick={() => void currentWindow.hide().catch(logged("hide"))}>
        <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true"><path d="M0 0l10 10M10 0L0 10" stroke="currentColor" /></svg>
      </button>
    </div>
  );
}

// The empty stretch that moves the window; a double click maximises or restores it.
export function DragRegion() {
  const drag = (event: React.MouseEvent) => {
    if (event.button !== 0) return;
    if (event.detail === 2) void currentWindow.toggleMaximize().catch(logged("toggle_maximize"));
    else void currentWindow.startDragging().catch(logged("start_dragging"));
  };
  return <div className="titlebar-drag" data-testid="titlebar-drag" onMouseDown={drag} />;
}

export function TitleBar() {
  return (
    <header className="titlebar" data-testid="titlebar">
      <img src="/logo-titlebar.png" alt="" width={20} height={20} />
      <span className="titlebar-name">{t("app.name")}</span>
      <DragRegion />
      <WindowButtons />
    </header>
  );
}
