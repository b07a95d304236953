// A modal dialog's focus: on opening, its first control that is not marked
// to be skipped takes the focus (or the one marked data-autofocus); Tab and
// Shift+Tab go round its controls; on closing, the focus goes back to where
// it was before.
import { useEffect, useRef } from "react";

const FOCUSABLE = "button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex='-1'])";

export function useDialogFocus<D extends HTMLElement = HTMLDivElement>(): React.RefObject<D | null> {
  const dialog = useRef<D | null>(null);
  useEffect(() => {
    const root = dialog.current;
    if (!root) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const controls = () => [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
    const first = root.querySelector<HTMLElement>("[data-autofocus]:not(:disabled)") ?? controls().find((el) => !el.classList.contains("dialog-close")) ?? controls()[0];
    first?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Tab") return;
      const list = controls();
      if (!list.length) return;
      const at = list.indexOf(document.activeElement as HTMLElement);
      const edge = event.shiftKey ? 0 : list.length - 1;
      if (at === -1 || at === edge) {
        event.preventDefault();
        list[event.shiftKey ? list.length - 1 : 0]!.focus();
      }
    };
    root.addEventListener("keydown", onKey);
    return () => {
      root.removeEventListener("keydown", onKey);
      if (before?.isConnected) before.focus();
    };
  }, []);
  return dialog;
}
