import { describe, expect, it } from "vitest";
import { resolveTheme, ThemeController, THEME_STORAGE_KEY, type ThemeEnvironment, type ThemeMode } from "../../src/runtime/theme";

function fakeEnv(systemDark: boolean) {
  const state = {
    systemDark,
    attrs: {} as Record<string, string>,
    storage: {} as Record<string, string>,
    setAppTheme: [] as ThemeMode[],
    emitted: [] as string[],
    watchers: new Set<() => void>(),
    failCommands: false,
  };
  const env: ThemeEnvironment = {
    root: { setAttribute: (n, v) => void (state.attrs[n] = v), style: { colorScheme: "" }, classList: { remove: () => {} } },
    storage: { setItem: (k, v) => void (state.storage[k] = v) },
    prefersDark: () => state.systemDark,
    watchSystem(cb) {
      state.watchers.add(cb);
      return () => state.watchers.delete(cb);
    },
    setAppTheme: (mode) => (state.setAppTheme.push(mode), state.failCommands ? Promise.reject("no") : Promise.resolve(null)),
    emitChanged: (resolved) => (state.emitted.push(resolved), state.failCommands ? Promise.reject("no") : Promise.resolve(null)),
  };
  const flipSystem = (dark: boolean) => {
    state.systemDark = dark;
    for (const cb of [...state.watchers]) cb();
  };
  return { env, state, flipSystem };
}

describe("theme", () => {
  it.each([
    ["light", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
    ["system", true, "dark"],
    ["system", false, "light"],
  ] as const)("mode %s with system dark=%s resolves to %s", (mode, dark, resolved) => {
    expect(resolveTheme(mode, dark)).toBe(resolved);
    const { env, state } = fakeEnv(dark);
    new ThemeController(env).apply(mode);
    expect(state.attrs["data-theme"]).toBe(resolved);
    expect(env.root.style.colorScheme).toBe(resolved);
    expect(state.storage[THEME_STORAGE_KEY]).toBe(resolved);
    expect(state.setAppTheme).toEqual([mode]);
    expect(state.emitted).toEqual([resolved]);
  });

  it("follows the system only in system mode", () => {
    const { env, state, flipSystem } = fakeEnv(false);
    const controller = new ThemeController(env);
    controller.apply("light");
    flipSystem(true);
    expect(state.attrs["data-theme"]).toBe("light");
    expect(state.emitted).toEqual(["light"]);

    controller.apply("system");
    expect(state.attrs["data-theme"]).toBe("dark");
    flipSystem(false);
    expect(state.attrs["data-theme"]).toBe("light");
    expect(state.storage[THEME_STORAGE_KEY]).toBe("light");
    expect(state.setAppTheme).toEqual(["light", "system", "system"]);
    expect(state.emitted).toEqual(["light", "dark", "light"]);

    controller.apply("dark");
    expect(state.watchers.size).toBe(0);
    flipSystem(true);
    expect(state.emitted).toEqual(["light", "dark", "light", "dark"]);
  });

  it("applies the page theme even when the commands fail", async () => {
    const { env, state } = fakeEnv(true);
    state.failCommands = true;
    new ThemeController(env).apply("system");
    await Promise.resolve();
    expect(state.attrs["data-theme"]).toBe("dark");
  });
});
