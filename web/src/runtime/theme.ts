import { emit, invoke } from "./ipc";

export type ThemeMode = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";
export const THEME_STORAGE_KEY = "darovorurevu-theme";
export const THEME_CHANGED_EVENT = "theme-changed";
export const NO_TRANSITION_CLASS = "no-transition";

export function isThemeMode(value: unknown): value is ThemeMode {
  return value === "light" || value === "dark" || value === "system";
}

export function resolveTheme(mode: ThemeMode, systemPrefersDark: boolean): ResolvedTheme {
  if (mode === "system") return systemPrefersDark ? "dark" : "light";
  return mode;
}

export interface ThemeEnvironment {
  root: { setAttribute(name: string, value: string): void; style: { colorScheme: string }; classList: { remove(name: string): void } };
  storage: { setItem(key: string, value: string): void } | null;
  prefersDark(): boolean;
  // Calls back on every change of the system preference; returns the remover.
  watchSystem(onChange: () => void): () => void;
  setAppTheme(mode: ThemeMode): Promise<unknown>;
  emitChanged(resolved: ResolvedTheme): Promise<unknown>;
}

export function browserThemeEnvironment(): ThemeEnvironment {
  const query = typeof window !== "undefined" && window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  let storage: Storage | null = null;
  try {
    storage = window.localStorage;
  } catch {
    storage = null;
  }
  return {
    root: document.documentElement,
    storage,
    prefersDark: () => query?.matches ?? false,
    watchSystem(onChange) {
      if (!query) return () => {};
      query.addEventListener("change", onChange);
      return () => query.removeEventListener("change", onChange);
    },
    setAppTheme: (mode) => invoke("set_app_theme", { theme: mode }),
    emitChanged: (resolved) => emit(THEME_CHANGED_EVENT, { theme: resolved }),
  };
}

// Keeps the page's theme in step with the mode and, in "system" mode, with
// the system preference.
export class ThemeController {
  private modeValue: ThemeMode = "system";
  private resolvedValue: ResolvedTheme = "light";
  private unwatch: (() => void) | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly env: ThemeEnvironment) {}

  get mode(): ThemeMode {
    return this.modeValue;
  }
  get resolved(): ResolvedTheme {
    return this.resolvedValue;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  apply(mode: ThemeMode): void {
    this.modeValue = mode;
    this.env.setAppTheme(mode).catch(() => {});
    this.paint();
    if (mode === "system" && !this.unwatch) {
      this.unwatch = this.env.watchSystem(() => {
        if (this.modeValue !== "system") return;
        this.env.setAppTheme("system").catch(() => {});
        this.paint();
      });
    } else if (mode !== "system" && this.unwatch) {
      this.unwatch();
      this.unwatch = null;
    }
  }

  dispose(): void {
    this.unwatch?.();
    this.unwatch = null;
  }

  private paint(): void {
    const resolved = resolveTheme(this.modeValue, this.env.prefersDark());
    this.resolvedValue = resolved;
    this.env.root.setAttribute("data-theme", resolved);
    this.env.root.style.colorScheme = resolved;
    try {
      this.env.storage?.setItem(THEME_STORAGE_KEY, resolved);
    } catch {
      // storage full or unavailable: the page's own theme still applies
    }
    this.env.emitChanged(resolved).catch(() => {});
    for (const listener of this.listeners) listener();
  }
}
