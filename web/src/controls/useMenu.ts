// A drop-down menu opened by a button. Opening it puts the focus on its first
// item (a menu with a search box: the box) and the arrow keys move between
// its items; a letter typed on an item goes into the search box; Escape
// closes it (the topmost open layer only) and gives the focus back to the
// button; a press outside it, or the focus leaving it (Tab past its ends),
// closes it.
import { useCallback, useEffect, useRef, useState, type FocusEvent, type KeyboardEvent, type MouseEvent as PressEvent } from "react";
import { useEscape } from "../runtime/useEscape";

const ITEMS = "button:not(:disabled), [href], input:not(:disabled), [tabindex]:not([tabindex='-1'])";
const SEARCH = "input[type='search']:not(:disabled)";
const typing = (el: Element | null) => el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;

export interface MenuHandle<M extends HTMLElement> {
  open: boolean;
  setOpen(open: boolean): void;
  triggerProps: { ref: React.RefObject<HTMLButtonElement | null>; "aria-haspopup": "menu"; "aria-expanded": boolean; onClick(): void };
  menuProps: { ref: React.RefObject<M | null>; role: "menu"; onKeyDown(event: KeyboardEvent<M>): void; onBlur(event: FocusEvent<M>): void; onMouseDown(event: PressEvent<M>): void };
}

export function useMenu<M extends HTMLElement = HTMLDivElement>(): MenuHandle<M> {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement | null>(null);
  const menu = useRef<M | null>(null);
  const items = () => [...(menu.current?.querySelectorAll<HTMLElement>(ITEMS) ?? [])];

  useEscape(open, () => {
    setOpen(false);
    trigger.current?.focus();
  });
  useEffect(() => {
    if (!open) return;
    items()[0]?.focus();
    const onDown = (event: MouseEvent) => {
      const target = event.target as Node;
      if (!menu.current?.contains(target) && !trigger.current?.contains(target)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const onKeyDown = useCallback((event: KeyboardEvent<M>) => {
    const step = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
    const list = items();
    const search = menu.current?.querySelector<HTMLInputElement>(SEARCH);
    // A letter typed on an item (Space still presses it): the search box
    // takes it, as the character goes to where the focus is after this key.
    if (search && event.key.length === 1 && event.key !== " " && !event.ctrlKey && !event.metaKey && !event.altKey && !typing(document.activeElement)) {
      search.focus();
      return;
    }
    if ((event.key === "Home" || event.key === "End") && !typing(document.activeElement)) {
      event.preventDefault();
      list[event.key === "Home" ? 0 : list.length - 1]?.focus();
      return;
    }
    if (!step || !list.length) return;
    event.preventDefault();
    const at = list.indexOf(document.activeElement as HTMLElement);
    list[(at + step + list.length) % list.length]?.focus();
  }, []);
  const onBlur = useCallback((event: FocusEvent<M>) => {
    const next = event.relatedTarget as Node | null;
    if (!menu.current?.contains(next) && !trigger.current?.contains(next)) setOpen(false);
  }, []);
  // A press on the menu between its items keeps the focus where it is, so
  // that it does not count as leaving.
  const onMouseDown = useCallback((event: PressEvent<M>) => {
    if (!(event.target as Element).closest(ITEMS)) event.preventDefault();
  }, []);

  // Closed from one of its items: the focus goes back to the button rather
  // than to the page with the item gone.
  const setShown = useCallback((shown: boolean) => {
    if (!shown && menu.current?.contains(document.activeElement)) trigger.current?.focus();
    setOpen(shown);
  }, []);

  return {
    open,
    setOpen: setShown,
    triggerProps: { ref: trigger, "aria-haspopup": "menu", "aria-expanded": open, onClick: () => setShown(!open) },
    menuProps: { ref: menu, role: "menu", onKeyDown, onBlur, onMouseDown },
  };
}
