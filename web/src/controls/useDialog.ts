// A modal dialog's keyboard, the same in every dialog of the pages. On
// opening, and each time it shows another `view` (a step of its own), its
// first control that is not the corner's close button takes the focus (or
// the one marked data-autofocus; the dialog itself where it has none); Tab
// and Shift+Tab go round the controls of the topmost open dialog, also when
// the focus has fallen out of it (its control was removed, a press landed on
// its text); Escape calls `onClose` where the dialog has one (the topmost
// open layer only, see useEscape); on closing, the focus goes back to the
// control that opened it.
import { useEffect, useRef, type RefObject } from "react";
import { useEscape } from "../runtime/useEscape";

const FOCUSABLE = "button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex='-1'])";

const controls = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);

function focusFirst(root: HTMLElement): void {
  const all = controls(root);
  const first = root.querySelector<HTMLElement>("[data-autofocus]:not(:disabled)") ?? all.find((el) => !el.classList.contains("dialog-close")) ?? all[0];
  (first ?? root).focus();
}

// The open dialogs, the one opened last on top.
const open: HTMLElement[] = [];

function onTab(event: KeyboardEvent): void {
  if (event.key !== "Tab" || event.defaultPrevented) return;
  const root = open[open.length - 1];
  if (!root) return;
  const list = controls(root);
  if (!list.length) {
    event.preventDefault();
    root.focus();
    return;
  }
  const at = list.indexOf(document.activeElement as HTMLElement);
  const edge = event.shiftKey ? 0 : list.length - 1;
  if (at === -1 || at === edge) {
    event.preventDefault();
    list[event.shiftKey ? list.length - 1 : 0]!.focus();
  }
}

// Spread on the dialog's element.
export interface DialogProps<D extends HTMLElement> {
  ref: RefObject<D | null>;
  role: "dialog";
  "aria-modal": true;
  tabIndex: -1;
}

export interface DialogOptions {
  // Whether the dialog shows (for one drawn while closed).
  open?: boolean;
  view?: unknown;
  // What Escape does: what the dialog's Cancel or Close does; none where
  // the dialog cannot be left now.
  onClose?: (() => void) | null;
}

export function useDialog<D extends HTMLElement = HTMLDivElement>({ open: shownNow = true, view = null, onClose = null }: DialogOptions = {}): DialogProps<D> {
  const dialog = useRef<D | null>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEscape(shownNow && onClose !== null, () => close.current?.());
  useEffect(() => {
    const root = dialog.current;
    if (!shownNow || !root) return;
    const before = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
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
  return { ref: dialog, role: "dialog", "aria-modal": true, tabIndex: -1 };
}
