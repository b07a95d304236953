// Saves of the settings page: at once, or 500 ms after the last edit; the
// pill follows the latest save.
import { useCallback, useEffect, useRef, useState } from "react";
import type { SaveStatus } from "../../../controls";
import type { Settings } from "../../../runtime/ThemeProvider";

export const SAVE_DELAY_MS = 500;

export function useSaver(save: (next?: Settings, source?: string) => Promise<void>, onFailure?: (tree: Settings) => void) {
  const [status, setStatus] = useState<SaveStatus>("idle");
  const timer = useRef<number | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (timer.current !== null) window.clearTimeout(timer.current);
    };
  }, []);
  const run = useCallback(
    async (tree: Settings) => {
      setStatus("saving");
      try {
        await save(tree);
        if (alive.current) setStatus("saved");
      } catch {
        if (alive.current) setStatus("failed");
        onFailure?.(tree);
      }
    },
    [save, onFailure],
  );
  const drop = useCallback(() => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const now = useCallback(
    (tree: Settings) => {
      drop();
      void run(tree);
    },
    [drop, run],
  );
  const later = useCallback(
    (tree: Settings, apply: (tree: Settings) => void) => {
      apply(tree);
      drop();
      timer.current = window.setTimeout(() => {
        timer.current = null;
        void run(tree);
      }, SAVE_DELAY_MS);
    },
    [drop, run],
  );
  return { status, setStatus, now, later, drop };
}
