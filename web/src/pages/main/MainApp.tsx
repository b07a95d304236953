import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { t } from "../../runtime/i18n";
import { errorText, folderHeld, invoke, listen } from "../../runtime/ipc";
import { ThemeProvider, type Settings } from "../../runtime/ThemeProvider";
import { useEvent } from "../../runtime/useEvent";
import type { LoginResult } from "../../account/signInErrors";
import { Toast } from "../../controls";
import { SignInDialog } from "./SignInDialog";
import { Sidebar, type SidebarUser } from "./shell/Sidebar";
import { Favorites } from "./library/Favorites";
import { browserTimers, installChromeDimmer, loadSettings, storageGet, storageSet, updateCheckAllowed, waitForBackend } from "./shell/startup";
import { sendMemoryNavigation, type MemoryNavigation } from "./shell/memoryNav";
import type { AudioDevice, PageId, PageProps, SettingsTab, UpdateInfo } from "./shell/types";
import { HomePage } from "./home/HomePage";
import { UsageGuide, WhatsNewDialog } from "./onboarding/ShellDialogs";
import { submitStoredRole } from "./onboarding/roleSync";
import { TitleBar } from "./shell/TitleBar";
import { sendRecordingStarted, sendUserActive, UsageEvents, USER_ACTIVE_PERIOD_MS, voiceAssistantExtra } from "./shell/usage";

const loadModelsPage = () => import("./models/ModelsPage");
const loadKnowledgePage = () => import("./knowledge/KnowledgePage");
const SettingsPage = lazy(() => import("./settings/SettingsPage"));
const ModelsPage = lazy(loadModelsPage);
const Onboarding = lazy(() => import("./onboarding/Onboarding"));
const ChatPage = lazy(() => import("./chat/ChatPage"));
const SkillsPage = lazy(() => import("./skills/SkillsPage"));
const LibraryPage = lazy(() => import("./library/LibraryPage"));
const KnowledgePage = lazy(loadKnowledgePage);

type AppState = "loading" | "onboarding" | "ready";
const NAVIGABLE: PageId[] = ["home", "ai", "dictionary", "model", "settings"];
const SETTINGS_TABS: SettingsTab[] = ["hotkey", "recording", "system", "lab", "about"];
// The back end's answer to a save while config.json is known not to read.
const SETTINGS_FILE_REFUSED = "Configuration file is invalid, blocked overwrite of existing settings: ";

const backend = { invoke, listen };
// The wait for the back end starts when the page's code runs, not at the
// shell's first paint, so that the 100 ms before the probe overlap the first
// render. One wait per page load.
let backendWait: Promise<unknown> | null = null;
export function awaitBackend(): Promise<unknown> {
  backendWait ??= waitForBackend(backend, browserTimers);
  return backendWait;
}

const usage = new UsageEvents({ ...backend, get: (key) => storageGet(key), set: (key, value) => storageSet(key, value), now: () => new Date() });

function userOf(settings: Settings | null): SidebarUser | null {
  const user = (settings as { auth?: { user?: Partial<SidebarUser> } } | null)?.auth?.user;
  return user && typeof user.id === "string" && user.id ? { id: user.id, displayName: user.displayName ?? "", avatarUrl: user.avatarUrl ?? null } : null;
}

async function loadDevices(): Promise<AudioDevice[] | null> {
  try {
    const list = await invoke<AudioDevice[]>("list_audio_devices");
    return Array.isArray(list) ? list : [];
  } catch (error) {
    console.error("[App] list_audio_devices failed:", typeof error === "string" ? error : String(error));
    return null;
  }
}

export function MainApp() {
  const [state, setState] = useState<AppState>("loading");
  const [settings, setSettingsState] = useState<Settings | null>(null);
  const settingsRef = useRef<Settings | null>(null);
  const [page, setPage] = useState<PageId>("home");
  const previousPage = useRef<PageId>("home");
  const [settingsTab, setSettingsTab] = useState<SettingsTab>("hotkey");
  const [refreshCounter, setRefreshCounter] = useState(0);
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [signIn, setSignIn] = useState(false);
  const [whatsNew, setWhatsNew] = useState(false);
  const [guide, setGuide] = useState(false);
  useEffect(() => {
    const open = () => setGuide(true);
    window.addEventListener("darovorurevu:open-usage-guide", open);
    return () => window.removeEventListener("darovorurevu:open-usage-guide", open);
  }, []);
  const [banner, setBanner] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [updateBadge, setUpdateBadge] = useState(false);
  const [updateToast, setUpdateToast] = useState(false);

  const setSettings = useCallback((next: Settings | ((current: Settings) => Settings)) => {
    const value = typeof next === "function" ? next(settingsRef.current ?? {}) : next;
    settingsRef.current = value;
    setSettingsState(value);
  }, []);

  const save = useCallback(
    async (next?: Settings, source = "frontend.save_config") => {
      const tree = next ?? settingsRef.current ?? {};
      if (next) setSettings(next);
      try {
        await invoke("save_config", { config: tree, source });
      } catch (error) {
        const reason = typeof error === "string" ? error : String(error);
        console.error("[App] save_config failed:", reason);
        // The settings file did not read at start-up: every save is refused
        // until it is mended, and the window says which file that is.
        if (reason.startsWith(SETTINGS_FILE_REFUSED)) setBanner(t("settings.fileUnreadable", { name: t("app.name") }));
        // Another program holds the data folder: nothing was written, so the
        // page shows again what is on disk, and says why.
        if (folderHeld(error)) {
          setBanner(t("settings.folderHeld", { name: t("app.name") }));
          await invoke<Settings>("get_config").then(
            (stored) => {
              if (stored && typeof stored === "object") setSettings(stored);
            },
            (e) => console.error("[App] get_config after a refused save failed:", errorText(e)),
          );
        }
        throw error;
      }
      if (!next) {
        setBanner(t("common.configSaved"));
        window.setTimeout(() => setBanner(null), 3000);
      }
    },
    [setSettings],
  );
  const themeSave = useCallback((next: Settings, source?: string) => save(next, source), [save]);

  const reloadDevices = useCallback(async () => {
    const list = await loadDevices();
    if (list) setDevices(list);
  }, []);

  const runUpdateCheck = useCallback(async () => {
    if (!updateCheckAllowed(storageGet("updateCheckMetadata"), Date.now())) return;
    const meta = (result: string, version?: string) =>
      storageSet("updateCheckMetadata", JSON.stringify({ lastUpdateCheckTime: new Date().toISOString(), lastCheckResult: result, lastAvailableVersion: version }));
    meta("pending");
    try {
      const found = await invoke<UpdateInfo | null>("check_for_update");
      if (found && typeof found === "object" && found.version) {
        meta("success", found.version);
        setUpdate(found);
        setUpdateBadge(true);
        setUpdateToast(true);
      } else {
        meta("no-update");
        setUpdate(null);
        setUpdateBadge(false);
      }
    } catch (error) {
      meta("error");
      console.error("[App] check_for_update failed:", typeof error === "string" ? error : String(error));
    }
  }, []);

  // Start-up.
  useEffect(() => {
    document.title = t("app.name");
    const uninstall = installChromeDimmer((dim) => invoke("set_window_chrome_dim", { dim }));
    let cancelled = false;
    const updateTimer = window.setTimeout(() => void runUpdateCheck(), 5000);
    const usageStarted = usage.start();
    const activeTimer = window.setInterval(() => void sendUserActive(usage, backend), USER_ACTIVE_PERIOD_MS);
    void submitStoredRole();
    // The code of the pages mounted at start is fetched while the back end
    // is awaited.
    void loadModelsPage().catch(() => undefined);
    void loadKnowledgePage().catch(() => undefined);
    // The daily activity event waits until the window has started, so that its
    // history read does not hold up the first page.
    const reportActive = () => {
      if (!cancelled) void usageStarted.then(() => sendUserActive(usage, backend));
    };
    void (async () => {
      await awaitBackend();
      if (cancelled) return;
      const completed = storageGet("hasCompletedOnboarding") === "true";
      const loaded = await loadSettings(backend, browserTimers);
      if (cancelled) return;
      setSettings(loaded);
      if (!completed) {
        setState("onboarding");
        reportActive();
        return;
      }
      await reloadDevices();
      if (cancelled) return;
      setState("ready");
      reportActive();
    })();
    return () => {
      cancelled = true;
      uninstall();
      window.clearTimeout(updateTimer);
      window.clearInterval(activeTimer);
      void usageStarted.then((off) => off());
    };
  }, [reloadDevices, runUpdateCheck, setSettings]);

  // What's new once the interface is ready.
  useEffect(() => {
    if (state === "ready" && storageGet("hasCompletedOnboarding") === "true" && storageGet("hasSeenWhatsNew_v0.7.0") !== "true") setWhatsNew(true);
  }, [state]);

  const pageRef = useRef<PageId>("home");
  const showPage = useCallback((next: PageId) => {
    pageRef.current = next;
    setPage(next);
  }, []);
  const navigate = useCallback(
    (next: PageId, section?: SettingsTab) => {
      const current = pageRef.current;
      if (next === "settings") {
        if (current !== "settings") {
          previousPage.current = current;
          void reloadDevices();
          setRefreshCounter((n) => n + 1);
        }
        if (section) setSettingsTab(section);
      } else if (next === "home" && current === "home") {
        window.dispatchEvent(new CustomEvent("darovorurevu:scroll-main-top"));
      }
      showPage(next);
    },
    [reloadDevices, showPage],
  );
  const leaveSettings = useCallback(() => {
    setSettingsTab("hotkey");
    showPage(previousPage.current === "settings" ? "home" : previousPage.current);
  }, [showPage]);

  const signOutCleanup = useCallback(
    async (source: "auth.logout_cleanup" | "auth.expired_cleanup") => {
      await invoke("logout").catch(() => null);
      const current = { ...(settingsRef.current ?? {}) };
      delete current["auth"];
      await save(current, source).catch(() => undefined);
    },
    [save],
  );

  useEvent("auth-expired", () => {
    void signOutCleanup("auth.expired_cleanup").then(() => setSignIn(true));
  });
  useEvent<unknown>("navigate-to-page", ({ payload }) => {
    const target = typeof payload === "string" ? payload : payload && typeof payload === "object" ? (payload as { page?: unknown }).page : null;
    const section = payload && typeof payload === "object" ? (payload as { section?: unknown }).section : undefined;
    if (typeof target !== "string" || !NAVIGABLE.includes(target as PageId)) return;
    navigate(target as PageId, typeof section === "string" && SETTINGS_TABS.includes(section as SettingsTab) ? (section as SettingsTab) : undefined);
  });
  useEvent("open-login-modal", () => setSignIn(true));
  useEvent<string>("recording-status-changed", ({ payload }) => {
    if (payload === "idle") void reloadDevices();
    if (payload === "recording") void sendRecordingStarted(usage, backend, settingsRef.current ?? {});
  });
  useEvent<unknown>("transcription-added", ({ payload }) => {
    const extra = voiceAssistantExtra(payload as Parameters<typeof voiceAssistantExtra>[0]);
    if (extra) void usage.send("user_voice_assistant", extra);
  });
  useEvent<AudioDevice[]>("audio-devices-changed", ({ payload }) => {
    if (Array.isArray(payload)) setDevices(payload);
  });
  useEvent("audio-device-auto-reverted", () => setSettings((current) => ({ ...current, audio_device: "system" })));
  for (const name of ["recording-error", "audio-device-disconnected", "audio-device-changed", "audio-device-fallback", "audio-stream-error", "microphone-low-volume"]) {
    // eslint-disable-next-line react-hooks/rules-of-hooks
    useEvent<unknown>(name, ({ payload }) => console.info(`[App] ${name}:`, typeof payload === "string" ? payload : ""));
  }

  // Page events of other parts of the window.
  useEffect(() => {
    const reloadConfig = () => {
      void loadSettings(backend, browserTimers).then((loaded) => {
        setSettings(loaded);
        if (storageGet("hasCompletedOnboarding") === "true") void reloadDevices();
      });
    };
    const reload = () => void reloadDevices();
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key === ",") {
        event.preventDefault();
        navigate("settings");
      }
    };
    const onFocus = () => {
      void usage.send("open_home");
      void runUpdateCheck();
    };
    const onNetwork = (event: Event) => {
      void invoke("refresh_http_client").catch(() => undefined);
      if (event.type === "online") void submitStoredRole();
    };
    window.addEventListener("reload-config", reloadConfig);
    window.addEventListener("load-audio-devices", reload);
    window.addEventListener("keydown", onKey);
    window.addEventListener("focus", onFocus);
    window.addEventListener("online", onNetwork);
    window.addEventListener("offline", onNetwork);
    return () => {
      window.removeEventListener("reload-config", reloadConfig);
      window.removeEventListener("load-audio-devices", reload);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("online", onNetwork);
      window.removeEventListener("offline", onNetwork);
    };
  }, [navigate, reloadDevices, runUpdateCheck, setSettings]);

  // Pages that mount on their first visit and stay mounted after it.
  const [visited, setVisited] = useState<ReadonlySet<PageId>>(new Set());
  useEffect(() => {
    setVisited((set) => (set.has(page) ? set : new Set([...set, page])));
  }, [page]);
  const chatShown = visited.has("chat");
  const chatVisible = (settings?.["chat"] as { sidebar_visible?: unknown } | undefined)?.sidebar_visible !== false;
  useEffect(() => {
    if (!chatVisible && page === "chat") showPage("home");
  }, [chatVisible, page, showPage]);

  const openSignIn = useCallback(() => setSignIn(true), []);
  const openKnowledge = useCallback(
    (detail: MemoryNavigation) => {
      showPage("dictionary");
      sendMemoryNavigation(detail);
    },
    [showPage],
  );
  const onSignedIn = useCallback(
    (user: LoginResult["user"]) => {
      setSettings((current) => ({ ...current, auth: { ...((current["auth"] as object) ?? {}), user: { id: user.id, displayName: user.displayName, avatarUrl: user.avatarUrl } } }));
      setSignIn(false);
      void submitStoredRole();
    },
    [setSettings],
  );

  const pageProps = useMemo(
    () =>
      settings
        ? (visible: boolean): PageProps => ({ settings, setSettings, save, current: () => settingsRef.current ?? {}, navigate, openSignIn, openKnowledge, toast: setBanner, visible })
        : null,
    [settings, setSettings, save, navigate, openSignIn, openKnowledge],
  );

  const finishOnboarding = useCallback(
    async (target: PageId | null) => {
      const loaded = await loadSettings(backend, browserTimers);
      setSettings(loaded);
      await reloadDevices();
      storageSet("hasCompletedOnboarding", "true");
      setState("ready");
      if (target) showPage(target);
    },
    [reloadDevices, setSettings, showPage],
  );

  const user = userOf(settings);
  return (
    <ThemeProvider settings={settings} save={themeSave}>
      <div className="main-shell" data-testid="main-root" data-state={state}>
        {state === "onboarding" ? null : <TitleBar />}
        {state === "loading" || !pageProps ? (
          <div className="main-loading">
            <img src="/logo.png" alt="" width={64} height={64} />
            <span>{t("common.loading")}</span>
          </div>
        ) : state === "onboarding" ? (
          <Suspense fallback={null}>
            <Onboarding props={pageProps(true)} onFinish={finishOnboarding} onSignedIn={onSignedIn} />
          </Suspense>
        ) : (
          <div className="main-ready" data-page={page}>
            <Sidebar page={page} chatVisible={chatVisible} user={user} onNavigate={navigate} onSignIn={openSignIn} onSignOut={() => void signOutCleanup("auth.logout_cleanup").then(() => showPage("home"))}
              middle={<Favorites page={page} openKnowledge={openKnowledge} />}
            />
            <main className="main-area" data-testid="main-area">
              <section className="page-slot" data-testid="page-home" hidden={page !== "home"}>
                <HomePage {...pageProps(page === "home")} />
              </section>
              {chatVisible ? (
                <section className="page-slot" data-testid="page-chat" hidden={page !== "chat"}>
                  {page === "chat" || chatShown ? (
                    <Suspense fallback={null}>
                      <ChatPage {...pageProps(page === "chat")} />
                    </Suspense>
                  ) : null}
                </section>
              ) : null}
              <section className="page-slot" data-testid="page-library" hidden={page !== "library"}>
                {page === "library" || visited.has("library") ? (
                  <Suspense fallback={null}>
                    <LibraryPage {...pageProps(page === "library")} />
                  </Suspense>
                ) : null}
              </section>
              <section className="page-slot" data-testid="page-model" hidden={page !== "model"}>
                <Suspense fallback={null}>
                  <ModelsPage {...pageProps(page === "model")} />
                </Suspense>
              </section>
              <section className="page-slot" data-testid="page-dictionary" hidden={page !== "dictionary"}>
                <Suspense fallback={null}>
                  <KnowledgePage {...pageProps(page === "dictionary")} />
                </Suspense>
              </section>
              <section className="page-slot" data-testid="page-ai" hidden={page !== "ai"}>
                {page === "ai" || visited.has("ai") ? (
                  <Suspense fallback={null}>
                    <SkillsPage {...pageProps(page === "ai")} />
                  </Suspense>
                ) : null}
              </section>
            </main>
            {page === "settings" || refreshCounter > 0 ? (
              <div className="settings-cover" data-testid="page-settings" hidden={page !== "settings"}>
                <Suspense fallback={null}>
                  <SettingsPage
                    {...pageProps(page === "settings")}
                    tab={settingsTab}
                    onTab={setSettingsTab}
                    devices={devices}
                    reloadDevices={reloadDevices}
                    refreshCounter={refreshCounter}
                    update={update}
                    updateBadge={updateBadge}
                    dismissBadge={() => { setUpdateBadge(false); setUpdateToast(false); }}
                    clearUpdate={() => { setUpdate(null); setUpdateBadge(false); }}
                    setUpdate={(next) => setUpdate(next)}
                    onLeave={leaveSettings}
                  />
                </Suspense>
              </div>
            ) : null}
            {updateToast && update ? (
              <div className="update-toast" role="status" data-testid="update-toast">
                <strong>{t("about.updateAvailable")}</strong>
                <span>{`v${update.version} ${t("about.updateDetail")}`}</span>
                <button type="button" onClick={() => { setUpdateToast(false); setUpdateBadge(false); navigate("settings", "about"); }}>{t("about.updateNow")}</button>
                <button type="button" aria-label={t("common.close")} onClick={() => setUpdateToast(false)}>×</button>
              </div>
            ) : null}
            <WhatsNewDialog open={whatsNew} onDemo={() => setGuide(true)} onClose={() => { setWhatsNew(false); storageSet("hasSeenWhatsNew_v0.7.0", "true"); }} />
            <UsageGuide open={guide} settings={settings ?? {}} onClose={() => setGuide(false)} />
          </div>
        )}
        {signIn ? <SignInDialog onClose={() => setSignIn(false)} onSignedIn={onSignedIn} /> : null}
        <Toast message={banner} onClose={() => setBanner(null)} />
      </div>
    </ThemeProvider>
  );
}
