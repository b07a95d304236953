// A modal dialog's focus: on opening, and each time it shows another `view`
// (a step of its own), its first control that is not the corner's close
// button takes the focus (or the one marked data-autofocus); Tab and
// Shift+Tab go round its controls; on closing, the focus goes back to where
// it was before.
import { useEffect, useRef } from "react";

const FOCUSABLE = "button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex='-1'])";

const controls = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);

function focusFirst(root: HTMLElement): void {
  const all = controls(root);
  const first = root.querySelector<HTMLElement>("[data-autofocus]:not(:disabled)") ?? all.find((el) => !el.classList.contains("dialog-close")) ?? all[0];
  first?.focus();
}

export function useDialogFocus<D extends HTMLElement = HTMLDivElement>({ open = true, view = null }: { open?: boolean; view?: unknown } = {}): React.RefObject<D | null> {
  const dialog = useRef<D | null>(null);
  useEffect(() => {
    const root = dialog.current;
    if (!open || !root) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    focusFirst(root);
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Tab") return;
      const list = controls(root);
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
  }, [open]);
  const shown = useRef(view);
  useEffect(() => {
    if (shown.current === view) return;
    shown.current = view;
    if (open && dialog.current) focusFirst(dialog.current);
  }, [open, view]);
  return dialog;
}
