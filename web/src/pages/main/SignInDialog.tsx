// The sign-in dialog: a modal layer over the window with the browser
// sign-in through Google (polled, or finished by the callback link) and the
// WeChat QR sign-in (its QR page also opens in the browser). The close button, a click on the backdrop and Escape
// close it; answers that arrive afterwards are dropped by the two flows.
import { useEffect, useMemo, useRef, useState } from "react";
import { GoogleSignIn, type GoogleDialogState } from "../../account/googleSignIn";
import type { LoginResult, SignInErrorKind } from "../../account/signInErrors";
import { WechatSignIn, type WechatError } from "../../account/wechatSignIn";
import { useDialog } from "../../controls";
import { shownText } from "../../runtime/fixedTexts";
import { t } from "../../runtime/i18n";
import { invoke, listen, openUrl } from "../../runtime/ipc";
import "./signIn.css";

const ERROR_TEXT: Record<SignInErrorKind, string> = {
  expired: "membership.loginExpired",
  verifyFailed: "membership.loginVerifyFailed",
  network: "membership.loginNetworkFailed",
  failed: "membership.loginFailed",
};

type Flow = "google" | "wechat";
type View = { state: GoogleDialogState | "loading"; flow: Flow; error?: string; kind?: SignInErrorKind };

export interface SignInDialogProps {
  onClose(): void;
  onSignedIn(user: LoginResult["user"]): void;
  title?: string;
  subtitle?: string;
  look?: "onboarding";
}

function Spinner() {
  return <span className="sign-in-spinner" aria-hidden="true" />;
}

export function SignInDialog(props: SignInDialogProps) {
  const [view, setView] = useState<View>({ state: "waiting", flow: "google" });
  const [busy, setBusy] = useState(false);
  const [opened, setOpened] = useState(false);
  const onSignedIn = useRef(props.onSignedIn);
  onSignedIn.current = props.onSignedIn;

  const google = useMemo(
    () =>
      new GoogleSignIn({
        invoke,
        listen,
        openUrl,
        storage: window.localStorage,
        onState: (state, error) => {
          if (state === "error") setOpened(false);
          setView({ state, flow: "google", kind: error, error: error ? t(ERROR_TEXT[error]) : undefined });
        },
        onBusy: setBusy,
        onBrowserOpened: () => setOpened(true),
        onSuccess: (result) => onSignedIn.current(result.user),
      }),
    [],
  );
  const wechat = useMemo(
    () =>
      new WechatSignIn({
        invoke,
        openUrl,
        onState: (state, error?: WechatError) =>
          setView({
            state,
            flow: "wechat",
            kind: error && "kind" in error ? error.kind : undefined,
            error: error ? ("kind" in error ? t(ERROR_TEXT[error.kind]) : shownText(error.text)) : undefined,
          }),
        onBrowserOpened: () => setOpened(true),
        onSuccess: (user) => onSignedIn.current(user),
      }),
    [],
  );

  useEffect(() => {
    void google.open();
    return () => {
      google.close();
      wechat.close();
    };
  }, [google, wechat]);

  const dialog = useDialog({ onClose: props.onClose });

  const startGoogle = () => {
    wechat.close();
    setOpened(false);
    void google.start();
  };
  const startWechat = () => {
    setOpened(false);
    void wechat.start();
  };

  const exchanging = view.state === "exchanging";
  const failed = view.state === "error";
  const googleLabel = busy
    ? t("membership.openingBrowser")
    : failed && view.flow === "google"
      ? t("membership.retryLogin")
      : opened && view.flow === "google"
        ? t("membership.openGoogleAgain")
        : t("membership.signInWithGoogle");

  return (
    <div
      className="sign-in-backdrop"
      data-testid="sign-in-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      <div
        className={`sign-in-dialog${props.look === "onboarding" ? " onboarding-look" : ""}`}
        {...dialog}
        aria-labelledby="sign-in-title"
        data-testid="sign-in-dialog"
        data-state={view.state}
        data-flow={view.flow}
        data-error={failed ? (view.kind ?? "text") : undefined}
      >
        <button type="button" className="dialog-close" data-testid="sign-in-close" aria-label={t("common.close")} onClick={props.onClose}>
          ×
        </button>
        <img className="sign-in-logo" src="/logo.png" alt="" width={48} height={48} />
        <h2 id="sign-in-title">{props.title ?? t("membership.login")}</h2>
        <p className="sign-in-subtitle">{props.subtitle ?? t("membership.loginSubtitle")}</p>
        {exchanging ? (
          <p className="sign-in-status" data-testid="sign-in-exchanging" role="status">
            <Spinner /> {t("membership.loginProcessing")}
          </p>
        ) : failed ? (
          <p className="sign-in-error" data-testid="sign-in-error" role="alert">{view.error}</p>
        ) : opened && view.state === "waiting" ? (
          <p className="sign-in-status" data-testid="sign-in-waiting" role="status">
            <Spinner /> {view.flow === "wechat" ? t("membership.wechatScan") : t("membership.waitingForBrowser")}
          </p>
        ) : null}
        <button type="button" className="primary sign-in-google" data-testid="sign-in-google" disabled={busy || exchanging} onClick={startGoogle}>
          <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
            <path d="M15.5 8.2c0-.6-.1-1.1-.2-1.6H8v3h4.2a3.6 3.6 0 0 1-1.6 2.4v2h2.6c1.5-1.4 2.3-3.4 2.3-5.8z" fill="#4285F4" />
            <path d="M8 16c2.2 0 4-.7 5.3-1.9l-2.6-2a4.8 4.8 0 0 1-7.2-2.5H.8v2A8 8 0 0 0 8 16z" fill="#34A853" />
            <path d="M3.5 9.6a4.8 4.8 0 0 1 0-3.1v-2H.8a8 8 0 0 0 0 7.2z" fill="#FBBC05" />
            <path d="M8 3.2c1.2 0 2.3.4 3.2 1.2l2.3-2.3A8 8 0 0 0 .8 4.5l2.7 2A4.8 4.8 0 0 1 8 3.2z" fill="#EA4335" />
          </svg>
          <span>{googleLabel}</span>
        </button>
        <div className="sign-in-divider" aria-hidden="true"><span>{t("membership.or")}</span></div>
        <button type="button" className="sign-in-wechat" data-testid="sign-in-wechat" disabled={exchanging || (view.flow === "wechat" && view.state === "loading")} onClick={startWechat}>
          {view.flow === "wechat" && failed ? t("membership.retryLogin") : t("membership.continueWithWechat")}
        </button>
        {view.flow === "wechat" && view.state === "loading" ? (
          <p className="sign-in-status" data-testid="sign-in-loading"><Spinner /></p>
        ) : null}
      </div>
    </div>
  );
}
