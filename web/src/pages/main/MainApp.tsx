import { useCallback, useEffect, useState } from "react";
import { Segmented } from "../../controls";
import { t } from "../../runtime/i18n";
import { invoke } from "../../runtime/ipc";
import { ThemeProvider, useTheme, type Settings } from "../../runtime/ThemeProvider";
import type { ThemeMode } from "../../runtime/theme";
import type { LoginResult } from "../../account/signInErrors";
import { SignInDialog } from "./SignInDialog";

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

type SignedInUser = LoginResult["user"];

function signedInUser(settings: Settings | null): SignedInUser | null {
  const user = (settings as { auth?: { user?: Partial<SignedInUser> } } | null)?.auth?.user;
  return user && typeof user.id === "string"
    ? { id: user.id, displayName: user.displayName ?? "", avatarUrl: user.avatarUrl ?? null }
    : null;
}

function Account(props: { settings: Settings }) {
  const [user, setUser] = useState<SignedInUser | null>(() => signedInUser(props.settings));
  const [dialog, setDialog] = useState(false);
  const signOut = async () => {
    await invoke("logout").catch(() => null);
    setUser(null);
  };
  return (
    <div className="main-account" data-testid="account">
      {user ? (
        <>
          <span data-testid="account-name">{user.displayName || user.id}</span>
          <button type="button" data-testid="sign-out" onClick={() => void signOut()}>
            {t("membership.logout")}
          </button>
        </>
      ) : (
        <button type="button" data-testid="sign-in" onClick={() => setDialog(true)}>
          {t("membership.login")}
        </button>
      )}
      {dialog ? (
        <SignInDialog
          onClose={() => setDialog(false)}
          onSignedIn={(next) => {
            setUser(next);
            setDialog(false);
          }}
        />
      ) : null}
    </div>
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
            <Account settings={settings} />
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
