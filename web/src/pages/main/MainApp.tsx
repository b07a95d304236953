import { useCallback, useEffect, useState } from "react";
import { Segmented } from "../../controls";
import { t } from "../../runtime/i18n";
import { invoke } from "../../runtime/ipc";
import { ThemeProvider, useTheme, type Settings } from "../../runtime/ThemeProvider";
import type { ThemeMode } from "../../runtime/theme";

async function loadSettings(): Promise<Settings> {
  try {
    return await invoke<Settings>("get_config");
  } catch (error) {
    console.error("[main] get_config failed:", error);
    return {};
  }
}

function ThemeSwitch() {
  const theme = useTheme();
  return (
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
  );
}

export function MainApp() {
  const [settings, setSettings] = useState<Settings | null>(null);
  useEffect(() => {
    document.title = t("app.name");
    void loadSettings().then(setSettings);
  }, []);
  const save = useCallback(async (next: Settings, source = "frontend.save_config") => {
    setSettings(next);
    return invoke("save_config", { config: next, source });
  }, []);

  return (
    <ThemeProvider settings={settings} save={save}>
      <div className="main-shell" data-testid="main-root" data-state={settings ? "ready" : "loading"}>
        {settings ? (
          <div className="main-ready">
            <h1>{t("app.name")}</h1>
            <ThemeSwitch />
          </div>
        ) : (
          <div className="main-loading">
            <img src="/logo.png" alt="" width={64} height={64} />
            <span>{t("common.loading")}</span>
          </div>
        )}
      </div>
    </ThemeProvider>
  );
}
