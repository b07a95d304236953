import { createContext, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from "react";
import { browserThemeEnvironment, isThemeMode, NO_TRANSITION_CLASS, ThemeController, type ResolvedTheme, type ThemeMode } from "./theme";

export type Settings = Record<string, unknown>;
export type SaveSettings = (settings: Settings, source?: string) => Promise<unknown>;

export interface ThemeContextValue {
  mode: ThemeMode;
  resolved: ResolvedTheme;
  setMode(mode: ThemeMode): void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider(props: { settings: Settings | null; save: SaveSettings; children: ReactNode }) {
  const controllerRef = useRef<ThemeController | null>(null);
  if (!controllerRef.current) controllerRef.current = new ThemeController(browserThemeEnvironment());
  const controller = controllerRef.current;
  const settingsMode = props.settings?.["theme"];
  const mode: ThemeMode = isThemeMode(settingsMode) ? settingsMode : "system";

  useEffect(() => {
    controller.apply(mode);
  }, [controller, mode]);

  useEffect(() => {
    const frame = requestAnimationFrame(() => document.documentElement.classList.remove(NO_TRANSITION_CLASS));
    return () => {
      cancelAnimationFrame(frame);
      controller.dispose();
    };
  }, [controller]);

  const snapshot = useSyncExternalStore(
    (cb) => controller.subscribe(cb),
    () => `${controller.mode}:${controller.resolved}`,
  );

  const settingsRef = useRef(props.settings);
  settingsRef.current = props.settings;
  const saveRef = useRef(props.save);
  saveRef.current = props.save;

  const value = useMemo<ThemeContextValue>(
    () => ({
      mode: controller.mode,
      resolved: controller.resolved,
      setMode(next) {
        controller.apply(next);
        const current = settingsRef.current ?? {};
        saveRef.current({ ...current, theme: next }, "theme.update").catch((error: unknown) => console.error("[theme] save failed:", error));
      },
    }),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [controller, snapshot],
  );
  return <ThemeContext.Provider value={value}>{props.children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme outside ThemeProvider");
  return value;
}
