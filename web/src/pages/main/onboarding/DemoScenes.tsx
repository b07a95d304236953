// The first run's animated demos: the shortcut step's keyboard and the chat
// mocks of the hold and tap steps, driven by the timelines in demo.ts.
import { useEffect, useState } from "react";
import { t } from "../../../runtime/i18n";
import { demoFrame, keyboardPressed, processingProgress, type DemoKind } from "./demo";

const TICK_MS = 50;
// The system key beside the space bar: on Linux it is called Super.
const SYSTEM_KEY = "Super";

const MicIcon = () => (
  <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true"><rect x="4" y="1" width="4" height="7" rx="2" fill="currentColor" /><path d="M2.5 6a3.5 3.5 0 0 0 7 0M6 9.5V11" fill="none" stroke="currentColor" /></svg>
);
const FileIcon = () => (
  <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true"><path d="M2.5 0.5h5l2 2v9h-7z" fill="none" stroke="currentColor" /></svg>
);

// Milliseconds since the scene was mounted (the step opened), updated every tick.
function useSinceOpen(): number {
  const [since, setSince] = useState(0);
  useEffect(() => {
    const opened = Date.now();
    const timer = window.setInterval(() => setSince(Date.now() - opened), TICK_MS);
    return () => window.clearInterval(timer);
  }, []);
  return since;
}

export function KeyboardDemo(props: { keyName: string; altKey: boolean }) {
  const pressed = keyboardPressed(useSinceOpen());
  return (
    <div className="keyboard-demo" data-testid="keyboard-demo" data-pressed={pressed ? "true" : "false"}>
      <span className="space" />
      <kbd className={`main-key${pressed ? " down" : ""}`} style={{ width: props.altKey ? 110 : 128 }}>{props.keyName}</kbd>
      <kbd>{SYSTEM_KEY}</kbd>
    </div>
  );
}

export function GestureDemo(props: { kind: DemoKind; keyName: string }) {
  const frame = demoFrame(props.kind, useSinceOpen());
  const section = props.kind === "hold" ? "onboarding.assistant" : "onboarding.dictation";
  const percent = processingProgress(frame.processingElapsed, frame.processingTotal);
  const spoken = frame.phase !== "idle";
  return (
    <div className="gesture-demo" data-testid={`${props.kind}-demo`} data-phase={frame.phase} data-key-down={frame.keyDown ? "true" : "false"}>
      <div className="chat-mock">
        <div className="chat-mock-contact">{t(`${section}.contact`)}</div>
        <div className="chat-mock-bubble incoming">{t(`${section}.incoming`)}</div>
        {props.kind === "hold" ? <div className="chat-mock-file" data-testid="demo-attachment"><FileIcon /> {t("onboarding.assistant.attachment")}</div> : null}
        <div className={`chat-mock-spoken${spoken ? " shown" : ""}`} data-testid="demo-spoken"><MicIcon /> {t(`${section}.spoken`)}</div>
        {frame.phase === "processing" ? (
          <div className="demo-progress" data-testid="demo-progress"><span style={{ width: `${percent.toFixed(1)}%` }} /></div>
        ) : null}
        <div className="chat-mock-input">
          {frame.phase === "result" ? <span className="chat-mock-reply" data-testid="demo-reply">{t(`${section}.reply`)}</span> : <span className="chat-mock-caret" />}
        </div>
      </div>
      <p className="gesture-line">
        <kbd className={frame.keyDown ? "down" : ""}>{props.keyName}</kbd> {t(`${section}.gesture`, { keyName: props.keyName })}
      </p>
      <p className="gesture-result">{t(`${section}.result`)}</p>
    </div>
  );
}
