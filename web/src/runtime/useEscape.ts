// Escape closes the topmost open layer (a dialog, a menu, a pop-over) and
// only that one: each layer registers while it is open, and the key goes to
// the one that opened last. A key an inner control has already used (its
// default prevented, as an open drop-down does) closes nothing.
import { useEffect, useRef } from "react";

type Layer = { close: { current: () => void } };
const layers: Layer[] = [];

function onKey(event: KeyboardEvent): void {
  if (event.key !== "Escape" || event.defaultPrevented) return;
  const top = layers[layers.length - 1];
  if (!top) return;
  event.preventDefault();
  top.close.current();
}

// Calls the latest `close` on Escape while `open` holds and no layer opened since.
export function useEscape(open: boolean, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const layer: Layer = { close: latest };
    layers.push(layer);
    if (layers.length === 1) window.addEventListener("keydown", onKey);
    return () => {
      const at = layers.indexOf(layer);
      if (at >= 0) layers.splice(at, 1);
      if (layers.length === 0) window.removeEventListener("keydown", onKey);
    };
  }, [open]);
}
