import { useEffect, useMemo, useRef, useState } from "react";
import { GoogleSignIn, type GoogleDialogState } from "../../account/googleSignIn";
import type { LoginResult, SignInErrorKind } from "../../account/signInErrors";
import { WechatSignIn, type WechatError } from "../../account/wechatSignIn";
import { t } from "../../runtime/i18n";
import { invoke, listen, openUrl } from "../../runtime/ipc";

const ERROR_TEXT: Record<SignInErrorKind, string> = {
  expired: "membership.loginExpired",
  verifyFailed: "membership.loginVerifyFailed",
  failed: "membership.loginFailed",
};

type View = { state: GoogleDialogState | "loading"; error?: string };

export function SignInDialog(props: { onClose(): void; onSignedIn(user: LoginResult["user"]): void }) {
  const [view, setView] = useState<View>({ state: "waiting" });
  const [busy, setBusy] = useState(false);
  const [qrFrame, setQrFrame] = useState<string | null>(null);
  const onSignedIn = useRef(props.onSignedIn);
  onSignedIn.current = props.onSignedIn;

  const google = useMemo(
    () =>
      new GoogleSignIn({
        invoke,
        listen,
        openUrl,
        storage: window.localStorage,
        onState: (state, error) => setView({ state, error: error ? t(ERROR_TEXT[error]) : undefined }),
        onBusy: setBusy,
        onSuccess: (result) => onSignedIn.current(result.user),
      }),
    [],
  );
  const wechat = useMemo(
    () =>
      new WechatSignIn({
        invoke,
        onState: (state, error?: WechatError) =>
          setView({ state, error: error ? ("kind" in error ? t(ERROR_TEXT[error.kind]) : error.text) : undefined }),
        onQrFrame: setQrFrame,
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

  return (
    <div className="sign-in-dialog" role="dialog" data-testid="sign-in-dialog" data-state={view.state}>
      <h2>{t("membership.loginRegister")}</h2>
      {view.state === "exchanging" ? <p>{t("membership.loginProcessing")}</p> : null}
      {view.state === "error" ? <p className="sign-in-error">{view.error}</p> : null}
      <button type="button" data-testid="sign-in-google" disabled={busy} onClick={() => void google.start()}>
        {view.state === "error" ? t("membership.retryLogin") : t("membership.continueWithGoogle")}
      </button>
      <button type="button" data-testid="sign-in-wechat" onClick={() => void wechat.start()}>
        {t("membership.continueWithWechat")}
      </button>
      {qrFrame ? <iframe className="sign-in-qr" title="WeChat" src={qrFrame} width={220} height={220} /> : null}
      <button type="button" data-testid="sign-in-close" onClick={props.onClose}>
        {t("common.close")}
      </button>
    </div>
  );
}
