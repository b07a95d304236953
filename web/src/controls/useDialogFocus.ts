// A modal dialog's focus: on opening, and each time it shows another `view`
// (a step of its own), its first control that is not the corner's close
// button takes the focus (or the one marked data-autofocus); Tab and
// Shift+Tab go round the controls of the topmost open dialog, also when the
// focus has fallen out of it (its control was removed, a press landed on its
// text); on closing, the focus goes back to where it was before.
import { useEffect, useRef } from "react";

const FOCUSABLE = "button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex='-1'])";

const controls = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);

function focusFirst(root: HTMLElement): void {
  const all = controls(root);
  const first = root.querySelector<HTMLElement>("[data-autofocus]:not(:disabled)") ?? all.find((el) => !el.classList.contains("dialog-close")) ?? all[0];
  first?.focus();
}

// The open dialogs, the one opened last on top.
const open: HTMLElement[] = [];

function onTab(event: KeyboardEvent): void {
  if (event.key !== "Tab" || event.defaultPrevented) return;
  const root = open[open.length - 1];
  if (!root) return;
  const list = controls(root);
  if (!list.length) return;
  const at = list.indexOf(document.activeElement as HTMLElement);
  const edge = event.shiftKey ? 0 : list.length - 1;
  if (at === -1 || at === edge) {
    event.preventDefault();
    list[event.shiftKey ? list.length - 1 : 0]!.focus();
  }
}

export function useDialogFocus<D extends HTMLElement = HTMLDivElement>({ open: shownNow = true, view = null }: { open?: boolean; view?: unknown } = {}): React.RefObject<D | null> {
  const dialog = useRef<D | null>(null);
  useEffect(() => {
    const root = dialog.current;
    if (!shownNow || !root) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    open.push(root);
    if (open.length === 1) document.addEventListener("keydown", onTab);
    focusFirst(root);
    return () => {
      const at = open.indexOf(root);
      if (at >= 0) open.splice(at, 1);
      if (open.length === 0) document.removeEventListener("keydown", onTab);
      if (before?.isConnected) before.focus();
    };
  }, [shownNow]);
  const shown = useRef(view);
  useEffect(() => {
    if (shown.current === view) return;
    shown.current = view;
    if (shownNow && dialog.current) focusFirst(dialog.current);
  }, [shownNow, view]);
  return dialog;
}
