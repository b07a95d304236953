// A two-press destructive button: the first press arms it ("Confirm
// delete"), the second does the deed. Typing must never get there: focus
// that lands on the button while someone types sends it their keys, so a key
// press that reaches the armed button as typing does not confirm. A
// character key disarms it; Enter or Space confirm only after a pause since
// the previous key press on the button (the arming press included), never
// as an auto-repeat. Escape, anywhere in the window, and the button losing
// the focus disarm it. A pointer press confirms as before.
import { useCallback, useRef, useState } from "react";
import type { FocusEvent, KeyboardEvent, MouseEvent } from "react";
import { useEscape } from "../runtime/useEscape";

// Keys that follow each other faster than this are typing.
export const TYPING_PAUSE_MS = 700;

export interface ArmedConfirm {
  armed: boolean;
  disarm(): void;
  // Spread onto the button.
  buttonProps: {
    onClick(e: MouseEvent<HTMLButtonElement>): void;
    onKeyDown(e: KeyboardEvent<HTMLButtonElement>): void;
    onBlur(e: FocusEvent<HTMLButtonElement>): void;
  };
}

// Whether a key press on the armed button is typing rather than a confirmation.
export function typedKey(key: string, repeat: boolean, sincePreviousKeyMs: number | null): boolean {
  if (key !== "Enter" && key !== " ") return key.length === 1;
  return repeat || (sincePreviousKeyMs !== null && sincePreviousKeyMs < TYPING_PAUSE_MS);
}

// `confirm` runs on the armed press; it disarms the button itself when it
// should be pressed twice again (a failure). While `needsConfirm` answers
// false, the first press confirms at once.
export function useArmedConfirm(confirm: () => void, options: { needsConfirm?: () => boolean } = {}): ArmedConfirm {
  const [armed, setArmed] = useState(false);
  const armedRef = useRef(false);
  const lastKeyAt = useRef<number | null>(null);
  // The click that the last Enter or Space will produce is typing.
  const swallowClick = useRef(false);
  const confirmRef = useRef(confirm);
  confirmRef.current = confirm;
  const needsConfirm = useRef(options.needsConfirm);
  needsConfirm.current = options.needsConfirm;

  const set = (value: boolean) => {
    armedRef.current = value;
    setArmed(value);
  };
  const disarm = useCallback(() => set(false), []);

  // The armed button is the topmost layer: Escape in a dialog disarms it
  // and leaves the dialog open.
  useEscape(armed, disarm);

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const now = Date.now();
    const since = lastKeyAt.current === null ? null : now - lastKeyAt.current;
    lastKeyAt.current = now;
    swallowClick.current = false;
    if (!armedRef.current || e.key === "Escape") return;
    const typed = typedKey(e.key, e.repeat, since);
    if (e.key === "Enter" || e.key === " ") {
      swallowClick.current = typed;
      if (typed) e.preventDefault();
    } else if (typed) {
      set(false);
    }
  };
  const onClick = (e: MouseEvent<HTMLButtonElement>) => {
    // detail 0: the click of a key press (or of a script), not of a pointer.
    if (e.detail === 0 && swallowClick.current) {
      swallowClick.current = false;
      return;
    }
    swallowClick.current = false;
    if (!armedRef.current) {
      if (needsConfirm.current && !needsConfirm.current()) return confirmRef.current();
      return set(true);
    }
    confirmRef.current();
  };
  const onBlur = () => {
    lastKeyAt.current = null;
    set(false);
  };
  return { armed, disarm, buttonProps: { onClick, onKeyDown, onBlur } };
}
