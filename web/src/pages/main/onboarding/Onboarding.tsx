// The first-run flow: seven steps, the role question and the finishing work.
import { useEffect, useRef, useState } from "react";
import { t } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";
import type { LoginResult } from "../../../account/signInErrors";
import { SignInDialog } from "../SignInDialog";
import { storageGet, storageSet } from "../shell/startup";
import { submitStoredRole } from "./roleSync";
import { DragRegion, WindowButtons } from "../shell/TitleBar";
import { GestureDemo, KeyboardDemo } from "./DemoScenes";
import type { PageId, PageProps } from "../shell/types";
import { keysDisplay } from "../settings/hotkeys";
import { FLOW_VERSION, hotkeyFallback, restoreStep, rewriteRoleLine, ROLE_DETAIL_LIMIT, ROLE_KEYS, roleReady, STEP_COUNT, type RoleKey } from "./steps";

type Obj = Record<string, unknown>;
const STEP_KEYS = ["welcome", "shortcut", "assistant", "dictation", "role", "privacy", "model"];
const errText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : "");
const log = (what: string) => (e: unknown) => console.error(`[Onboarding] ${what} failed:`, errText(e));

export function roleText(role: RoleKey, detail: string): string {
  return role === "other" ? detail.trim().slice(0, ROLE_DETAIL_LIMIT) : t(`onboarding.role.options.${role}`);
}

async function saveRoleNote(role: string): Promise<boolean> {
  try {
    const notes = await invoke<Obj[] | { notes?: Obj[] }>("list_notes");
    const list = Array.isArray(notes) ? notes : Array.isArray(notes?.notes) ? notes.notes : [];
    const note = list.find((n) => n["always_load_role"] === "about_me");
    if (!note || typeof note["id"] !== "string") return false;
    const full = await invoke<Obj>("get_note", { id: note["id"] });
    const content = typeof full?.["content"] === "string" ? full["content"] : "";
    const next = rewriteRoleLine(content, role);
    if (next !== content) {
      await invoke("save_note_with_metadata", { id: note["id"], content: next, description: full["description"] ?? note["description"] ?? "", expectedRevision: full["revision"] ?? note["revision"] });
    }
    return true;
  } catch (e) {
    log("role note")(e);
    return false;
  }
}

export default function Onboarding(props: { props: PageProps; onFinish(target: PageId | null): void; onSignedIn(user: LoginResult["user"]): void }) {
  const page = props.props;
  const [step, setStepState] = useState(() => restoreStep(storageGet("onboardingStepIndex"), storageGet("onboardingFlowVersion")));
  const [furthest, setFurthest] = useState(step);
  const [role, setRole] = useState<RoleKey | null>(() => (storageGet("dvz_user_role") as RoleKey | null) ?? null);
  const [detail, setDetail] = useState(() => storageGet("dvz_user_role_detail") ?? "");
  const [roleDirty, setRoleDirty] = useState(false);
  const [path, setPath] = useState<"member" | "apikey">("member");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState(false);
  const [signIn, setSignIn] = useState(false);
  const root = useRef<HTMLDivElement | null>(null);

  // Each step puts the focus where its keys start (its choice, or Continue),
  // so that a step reached with Enter goes on from the keyboard.
  useEffect(() => {
    const target = root.current?.querySelector<HTMLElement>("[data-step-focus]:not(:disabled)") ?? root.current?.querySelector<HTMLElement>('[data-testid="onboarding-continue"]:not(:disabled)');
    target?.focus();
  }, [step]);

  // The shortcut and the mouse trigger are held while the flow is on screen,
  // so that presses during it start no recording; a window started hidden
  // (a silent start) keeps them working until it is shown.
  const paused = useRef(false);
  const finishing = useRef(false);
  const pageRef = useRef(page);
  pageRef.current = page;
  useEffect(() => {
    const follow = () => {
      if (finishing.current) return;
      const visible = document.visibilityState === "visible";
      if (visible && !paused.current) {
        paused.current = true;
        void invoke("pause_global_hotkeys").catch(log("pause_global_hotkeys"));
        void invoke("stop_mouse_monitor").catch(log("stop_mouse_monitor"));
      } else if (!visible && paused.current) {
        paused.current = false;
        void invoke("resume_global_hotkeys").catch(log("resume_global_hotkeys"));
        if (pageRef.current.current()["enable_mouse_trigger"] === true) void invoke("init_mouse_monitor").catch(log("init_mouse_monitor"));
      }
    };
    follow();
    document.addEventListener("visibilitychange", follow);
    const timer = window.setTimeout(() => setShown(true), 100);
    return () => {
      document.removeEventListener("visibilitychange", follow);
      window.clearTimeout(timer);
    };
  }, []);

  const setStep = (next: number) => {
    setStepState(next);
    setFurthest((f) => Math.max(f, next));
    storageSet("onboardingStepIndex", String(next));
    storageSet("onboardingFlowVersion", FLOW_VERSION);
  };

  const saveRole = async (): Promise<boolean> => {
    if (!role) return false;
    setBusy(true);
    setError(null);
    storageSet("dvz_user_role", role);
    storageSet("dvz_user_role_detail", role === "other" ? detail.slice(0, ROLE_DETAIL_LIMIT) : null);
    void submitStoredRole();
    const ok = await saveRoleNote(roleText(role, detail));
    setBusy(false);
    if (!ok) {
      setError(t("onboarding.role.saveFailed"));
      return false;
    }
    setRoleDirty(false);
    return true;
  };

  const finish = async (target: PageId | null) => {
    finishing.current = true;
    storageSet("hasCompletedOnboarding", "true");
    storageSet("hasSeenWhatsNew_v0.7.0", "true");
    storageSet("onboardingStepIndex", null);
    storageSet("onboardingFlowVersion", null);
    storageSet("onboardingScreenRecordingRestartPending", null, "session");
    setShown(false);
    let settings: Obj = page.current();
    try {
      settings = await invoke<Obj>("get_config");
    } catch (e) {
      log("get_config")(e);
    }
    const fallback = hotkeyFallback(settings);
    if (fallback) await invoke("save_config", { config: fallback, source: "onboarding.hotkey_fallback" }).catch(log("save_config"));
    if ((fallback ?? settings)["enable_mouse_trigger"] === true) await invoke("init_mouse_monitor").catch(log("init_mouse_monitor"));
    await invoke("resume_global_hotkeys").catch(log("resume_global_hotkeys"));
    try {
      await invoke("plugin:autostart|enable");
      window.dispatchEvent(new CustomEvent("autostart-changed", { detail: { enabled: true } }));
    } catch (e) {
      log("autostart")(e);
    }
    for (const name of ["reload-config", "permissions-ready", "refresh-settings"]) window.dispatchEvent(new CustomEvent(name));
    window.setTimeout(() => props.onFinish(target), 300);
  };

  const last = step === STEP_COUNT - 1;
  const onContinue = async () => {
    if (busy) return;
    if (step === 4 && roleDirty && !(await saveRole())) return;
    if (last) {
      setBusy(true);
      if (path === "apikey") return void finish("model");
      let settings: Obj = page.current();
      try {
        settings = await invoke<Obj>("get_config");
      } catch (e) {
        log("get_config")(e);
      }
      const user = ((settings["auth"] as Obj | undefined)?.["user"] as Obj | undefined)?.["id"];
      if (typeof user === "string" && user) return void finish(null);
      setBusy(false);
      setSignIn(true);
      return;
    }
    setStep(Math.min(step + 1, STEP_COUNT - 1));
  };
  const jump = async (index: number) => {
    if (index === step || index > furthest) return;
    if (step === 4 && roleDirty && !(await saveRole())) return;
    setStep(index);
  };

  const unified = page.settings["unified_hotkey"] as { keys?: string[] } | undefined;
  const keyName = unified?.keys?.length ? keysDisplay(unified.keys) : "Right Alt";
  // Not disabled while busy: a button turned off under the focus drops it.
  const continueDisabled = step === 4 && !roleReady(role, detail);
  return (
    <div className={`onboarding${shown ? " shown" : ""}`} data-testid="onboarding" data-step={step} ref={root}>
      <div className="onboarding-chrome">
        <DragRegion />
        <WindowButtons />
      </div>
      <div className="onboarding-body">
        {step === 0 ? (
          <div className="onboarding-step">
            <img src="/logo.png" alt="" width={64} height={64} />
            <h1>{t("onboarding.welcome.title")}</h1>
            <button type="button" className="primary" data-testid="get-started" data-step-focus onClick={() => setStep(1)}>{t("onboarding.welcome.getStarted")}</button>
          </div>
        ) : step === 1 ? (
          <div className="onboarding-step">
            <h1>{t("onboarding.shortcut.title", { keyName: keyName === "Right Alt" ? "right Alt" : keyName })}</h1>
            <KeyboardDemo keyName={keyName} altKey={/Alt$/.test(keyName)} />
          </div>
        ) : step === 2 ? (
          <div className="onboarding-step">
            <h1>{t("onboarding.assistant.title")}</h1>
            <GestureDemo key="hold" kind="hold" keyName={keyName} />
          </div>
        ) : step === 3 ? (
          <div className="onboarding-step">
            <h1>{t("onboarding.dictation.title")}</h1>
            <GestureDemo key="tap" kind="tap" keyName={keyName} />
          </div>
        ) : step === 4 ? (
          <div className="onboarding-step" data-testid="role-step">
            <h1>{t("onboarding.role.title")}</h1>
            <p>{t("onboarding.role.subtitle")}</p>
            <div className="role-grid">
              {ROLE_KEYS.map((key) => (
                <button key={key} type="button" data-testid={`role-${key}`} className={role === key ? "selected" : ""} aria-pressed={role === key} data-step-focus={(role ?? ROLE_KEYS[0]) === key ? true : undefined} onClick={() => { setRole(key); setRoleDirty(true); }}>
                  {t(`onboarding.role.options.${key}`)}
                </button>
              ))}
            </div>
            {role === "other" ? (
              <input data-testid="role-other-text" aria-label={t("onboarding.role.options.other")} autoFocus={roleDirty} maxLength={ROLE_DETAIL_LIMIT} value={detail} onChange={(e) => { setDetail(e.target.value); setRoleDirty(true); }} spellCheck={false} autoComplete="off" autoCorrect="off" autoCapitalize="off" />
            ) : null}
            {error ? <p className="onboarding-error" data-testid="role-error">{error}</p> : null}
          </div>
        ) : step === 5 ? (
          <div className="onboarding-step">
            <h1>{t("onboarding.privacy.title")}</h1>
            <p>{t("onboarding.privacy.subtitle")}</p>
            <ul className="privacy-items" data-testid="privacy-items">
              {[0, 1, 2].map((i) => (
                <li key={i}><strong>{t(`onboarding.privacy.items.${i}.title`)}</strong> {t(`onboarding.privacy.items.${i}.body`)}</li>
              ))}
            </ul>
          </div>
        ) : (
          <div className="onboarding-step">
            <h1>{t("onboarding.model.title")}</h1>
            <div className="path-choices">
              <button type="button" data-testid="path-member" className={path === "member" ? "selected" : ""} aria-pressed={path === "member"} data-step-focus={path === "member" ? true : undefined} onClick={() => setPath("member")}>
                <strong>{t("onboarding.model.memberTitle")}</strong> <span className="badge" data-testid="path-member-badge">{t("onboarding.model.recommended")}</span>
              </button>
              <button type="button" data-testid="path-apikey" className={path === "apikey" ? "selected" : ""} aria-pressed={path === "apikey"} data-step-focus={path === "apikey" ? true : undefined} onClick={() => setPath("apikey")}>
                <strong>{t("onboarding.model.apikeyTitle")}</strong> <span>{t("onboarding.model.apikeyBody")}</span>
              </button>
            </div>
            <p>{t("onboarding.model.changeAnytime")}</p>
            {error ? <p className="onboarding-error">{error}</p> : null}
          </div>
        )}
      </div>
      <div className="onboarding-footer">
        <div className="step-dots">
          {STEP_KEYS.map((key, i) => (
            <button key={key} type="button" aria-label={t(`onboarding.steps.${key}`)} className={`dot${i === step ? " current" : ""}`} disabled={i === step || i > furthest} onClick={() => void jump(i)} />
          ))}
        </div>
        {step !== 0 ? (
          <button type="button" className="primary" data-testid="onboarding-continue" disabled={continueDisabled} aria-busy={busy} onClick={() => void onContinue()}>
            {last ? (path === "member" ? t("onboarding.model.startMember") : t("onboarding.model.connectKey")) : t("common.continue")}
          </button>
        ) : null}
      </div>
      {signIn ? (
        <SignInDialog
          look="onboarding"
          onClose={() => setSignIn(false)}
          onSignedIn={(user) => {
            try {
              props.onSignedIn(user);
              setSignIn(false);
              void finish(null);
            } catch {
              setError(t("onboarding.model.loginSyncFailed"));
              setSignIn(false);
            }
          }}
        />
      ) : null}
    </div>
  );
}
