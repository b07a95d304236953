// The shortcut capture box: click, press the keys, release one to finish.
import { useCallback, useEffect, useRef, useState } from "react";
import { t } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";
import { onLinux } from "../../../runtime/platform";
import { keyNameFromCode, keysDisplay, problemTextKey, validateHotkey } from "./hotkeys";

const log = (what: string) => (e: unknown) => console.error(`[Settings] ${what} failed:`, typeof e === "string" ? e : "");

export function HotkeyCapture(props: { keys: string[]; otherModeKeys?: string[] | null; disabled?: boolean; onCapture(keys: string[]): void; testId?: string }) {
  const [capturing, setCapturing] = useState(false);
  const [pressed, setPressed] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLButtonElement | null>(null);
  const active = useRef(false);
  const pressedRef = useRef<string[]>([]);
  const latest = useRef(props);
  latest.current = props;

  const end = useCallback(() => {
    if (!active.current) return;
    active.current = false;
    setCapturing(false);
    void invoke("stop_hotkey_recording").catch(log("stop_hotkey_recording"));
  }, []);
  const cancel = useCallback(() => {
    if (!active.current) return;
    end();
    pressedRef.current = [];
    setPressed([]);
  }, [end]);

  const start = () => {
    if (props.disabled) return;
    cancel();
    setError(null);
    pressedRef.current = [];
    setPressed([]);
    active.current = true;
    setCapturing(true);
    void invoke("start_hotkey_recording").catch(log("start_hotkey_recording"));
  };

  useEffect(() => {
    if (!capturing) return;
    const onDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.code === "Escape" || event.key === "Escape") {
        cancel();
        return;
      }
      const name = keyNameFromCode(event.code);
      if (name && !pressedRef.current.includes(name)) {
        pressedRef.current = [...pressedRef.current, name];
        setPressed(pressedRef.current);
      }
    };
    const onUp = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      const keys = pressedRef.current;
      end();
      const problem = validateHotkey(keys, latest.current.otherModeKeys);
      pressedRef.current = [];
      setPressed([]);
      if (problem) setError(t(problemTextKey(problem.key, onLinux()), problem.params));
      else latest.current.onCapture(keys);
    };
    let outside: ((e: MouseEvent) => void) | null = null;
    const tick = window.setTimeout(() => {
      outside = (e: MouseEvent) => {
        if (box.current && !box.current.contains(e.target as Node)) cancel();
      };
      document.addEventListener("mousedown", outside, true);
    }, 0);
    const onBlur = () => cancel();
    window.addEventListener("keydown", onDown, true);
    window.addEventListener("keyup", onUp, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.clearTimeout(tick);
      if (outside) document.removeEventListener("mousedown", outside, true);
      window.removeEventListener("keydown", onDown, true);
      window.removeEventListener("keyup", onUp, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [capturing, cancel, end]);

  // Leaving the page during a capture ends it.
  useEffect(() => () => {
    if (active.current) {
      active.current = false;
      void invoke("stop_hotkey_recording").catch(log("stop_hotkey_recording"));
    }
  }, []);

  return (
    <div className="hotkey-capture" data-testid={props.testId ?? "hotkey-capture"}>
      <button type="button" ref={box} className={`hotkey-box${capturing ? " capturing" : ""}`} data-testid="hotkey-box" disabled={props.disabled} onClick={start}>
        {capturing ? (
          <>
            <span className="rec-dot" />
            {pressed.length ? keysDisplay(pressed) : <span className="pulse">{t("settings.hotkey.enterShortcut")}</span>}
          </>
        ) : props.keys.length ? (
          keysDisplay(props.keys)
        ) : (
          t("settings.hotkey.clickToRecord")
        )}
      </button>
      <div className="hotkey-hint">{capturing ? t("settings.hotkey.cancelHint") : t("settings.hotkey.idleHint")}</div>
      {error ? <div className="hotkey-error" data-testid="hotkey-error">{error}</div> : null}
    </div>
  );
}
