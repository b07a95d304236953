import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { DEFAULT_REPLIES, dispatch, openPage, pagesDir, screenshot, useBrowser } from "./support.mjs";

const PAGES = [
  { path: "/", root: "main-root", title: "Dovize", lang: "en" },
  { path: "/overlay", root: "overlay-root", title: "Recording", lang: "en" },
  { path: "/notification", root: "notification-root", title: "Notification", lang: "en" },
  { path: "/tray-menu", root: "tray-menu-root", title: "Tray Menu", lang: "zh-CN" },
  { path: "/agent-log", root: "agent-log-root", title: "Agent Log", lang: "en" },
];

const browser = useBrowser();

describe("page shells", () => {
  for (const spec of PAGES) {
    it(`${spec.path} loads with the stub, under its policy, without errors`, async () => {
      const { page, problems } = await openPage(browser.context, spec.path);
      await page.getByTestId(spec.root).waitFor();
      if (spec.root === "main-root") await page.locator('[data-testid="main-root"]:not([data-state="loading"])').waitFor();
      assert.equal(await page.title(), spec.title);
      assert.equal(await page.evaluate(() => document.documentElement.lang), spec.lang);
      assert.equal(await page.evaluate(() => typeof window.__DOVIZE__?.invoke), "function");
      const policy = await page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content") ?? "");
      assert.match(policy, /script-src 'self'/);
      // The browser's own context menu stays off on the page body.
      const prevented = await page.evaluate(() => {
        const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        document.body.dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(prevented, true);
      await screenshot(page, `page${spec.path === "/" ? "-main" : spec.path.replace("/", "-")}`);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  it("keeps the context menu on text fields of the main page only", async () => {
    const { page } = await openPage(browser.context, "/");
    const prevented = await page.evaluate(() =>
      ["INPUT", "TEXTAREA", "DIV"].map((tag) => {
        const el = document.createElement(tag);
        document.body.appendChild(el);
        const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        el.dispatchEvent(event);
        return event.defaultPrevented;
      }),
    );
    assert.deepEqual(prevented, [false, false, true]);
    await page.close();
  });

  it("blocks an inline script that is not the hashed one", async () => {
    const { page } = await openPage(browser.context, "/overlay");
    await page.getByTestId("overlay-root").waitFor();
    // Console messages reach the test asynchronously: wait for the report.
    const report = page.waitForEvent("console", { predicate: (m) => /Content Security Policy/i.test(m.text()) });
    const ran = await page.evaluate(async () => {
      window.__injected = false;
      const s = document.createElement("script");
      s.textContent = "window.__injected = true";
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 0));
      return window.__injected;
    });
    assert.equal(ran, false);
    await report;
    await page.close();
  });
});

describe("small windows' bundles", () => {
  it("load their own entry and shared chunks, never the main window's", () => {
    for (const name of ["overlay", "notification", "tray-menu", "agent-log"]) {
      const html = readFileSync(join(pagesDir(), `${name}.html`), "utf8");
      const assets = [...html.matchAll(/(?:src|href)="\/assets\/([^"]+)"/g)].map((m) => m[1]);
      assert.ok(assets.some((a) => a.startsWith(`${name}-`) && a.endsWith(".js")), `${name}: own entry`);
      assert.ok(assets.some((a) => a.startsWith("shared-") && a.endsWith(".js")), `${name}: shared chunk`);
      assert.deepEqual(assets.filter((a) => a.startsWith("index-")), [], `${name}: no main bundle`);
    }
  });

  // Commands that only the main window's pages call: a chunk holding one of
  // them carries main-window code.
  const MAIN_ONLY = ["get_transcriptions", "list_veziz_avovaz_episodes", "send_analytics_event", "check_for_update", "test_asr_performance", "save_note_with_metadata"];
  const referenced = (html) => [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.js)"/g)].map((m) => m[1]);
  // The chunks a page loads before it runs: its HTML's scripts and preloads and their static imports.
  function loaded(dir, name) {
    const seen = new Set();
    const queue = referenced(readFileSync(join(dir, `${name}.html`), "utf8"));
    while (queue.length) {
      const file = queue.shift();
      if (seen.has(file)) continue;
      seen.add(file);
      const code = readFileSync(join(dir, file), "utf8");
      for (const m of code.matchAll(/(?:from|import)\s*"\.\/([^"]+\.js)"/g)) queue.push(`assets/${m[1]}`);
    }
    return [...seen];
  }

  it("carry no main-window code in anything they load", () => {
    const dir = pagesDir();
    const mainEntry = referenced(readFileSync(join(dir, "index.html"), "utf8")).find((f) => /\/index-[^/]+\.js$/.test(f));
    assert.ok(mainEntry);
    const calls = (code, cmd) => new RegExp(`[\`"']${cmd}[\`"']`).test(code);
    // Each marker is found in the main window's own code.
    const all = readdirSync(join(dir, "assets")).filter((f) => f.endsWith(".js")).map((f) => readFileSync(join(dir, "assets", f), "utf8"));
    for (const cmd of MAIN_ONLY) assert.ok(all.some((code) => calls(code, cmd)), `no built chunk calls ${cmd}`);
    for (const name of ["overlay", "notification", "tray-menu", "agent-log"]) {
      const files = loaded(dir, name);
      assert.ok(files.length > 0, name);
      assert.ok(!files.includes(mainEntry), `${name} loads the main entry`);
      for (const file of files) {
        const code = readFileSync(join(dir, file), "utf8");
        for (const cmd of MAIN_ONLY) assert.ok(!calls(code, cmd), `${name} loads ${file}, which calls ${cmd}`);
      }
    }
  });
});

describe("command wrapper contract", () => {
  it("passes camelCase arguments through and rejects with the plain text", async () => {
    const replies = {
      ...DEFAULT_REPLIES,
      delete_record: { ok: true, value: { deleted: true } },
      get_user: { ok: false, error: "NOT_LOGGED_IN" },
    };
    const { page } = await openPage(browser.context, "/overlay", { replies });
    await page.getByTestId("overlay-root").waitFor();
    const result = await page.evaluate(async () => {
      const ok = await window.__DOVIZE__.invoke("delete_record", { recordId: "r-1", deviceId: 2, nestedArgs: { keepCase: true } });
      const refused = await window.__DOVIZE__.invoke("get_user").then(
        () => "resolved",
        (reason) => ({ type: typeof reason, reason }),
      );
      const unknown = await window.__DOVIZE__.invoke("no_such_command").catch((reason) => reason);
      return { ok, refused, unknown, calls: window.__stubCalls.filter((c) => c.cmd === "delete_record") };
    });
    assert.deepEqual(result.ok, { deleted: true });
    assert.deepEqual(result.refused, { type: "string", reason: "NOT_LOGGED_IN" });
    assert.equal(result.unknown, "unknown command no_such_command");
    assert.deepEqual(result.calls, [{ cmd: "delete_record", args: { recordId: "r-1", deviceId: 2, nestedArgs: { keepCase: true } } }]);
    await page.close();
  });

  it("delivers dispatched events to listeners until they unsubscribe", async () => {
    const { page } = await openPage(browser.context, "/notification");
    await page.getByTestId("notification-root").waitFor();
    const seen = await page.evaluate(async () => {
      const got = [];
      const off = await window.__DOVIZE__.listen("recording-status-changed", (m) => got.push(m));
      window.__DOVIZE__.dispatch("recording-status-changed", "recording");
      window.__DOVIZE__.dispatch("audio-devices-changed", []);
      off();
      window.__DOVIZE__.dispatch("recording-status-changed", "idle");
      await window.__DOVIZE__.emit("theme-changed", { theme: "dark" });
      return { got, emitted: window.__stubCalls.filter((c) => c.cmd === "plugin:event|emit") };
    });
    assert.deepEqual(seen.got, [{ event: "recording-status-changed", payload: "recording" }]);
    assert.deepEqual(seen.emitted, [{ cmd: "plugin:event|emit", args: { event: "theme-changed", payload: { theme: "dark" } } }]);
    await page.close();
  });
});

// The first run counts as finished, so the main window opens its full interface.
const onboarded = (page) =>
  page.addInitScript(() => {
    window.localStorage.setItem("hasCompletedOnboarding", "true");
    window.localStorage.setItem("hasSeenWhatsNew_v0.7.0", "true");
  });

describe("with a bridge the shell injected", () => {
  it("keeps the shell's bridge and calls through it", async () => {
    const replies = { ...DEFAULT_REPLIES, get_config: { ok: true, value: { theme: "dark" } }, get_user: { ok: false, error: "AUTH_EXPIRED" } };
    const { page, problems } = await openPage(browser.context, "/", { replies, injected: true, beforeLoad: onboarded });
    await page.locator('[data-state="ready"]').waitFor();
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
    const result = await page.evaluate(async () => ({
      frozen: Object.isFrozen(window.__DOVIZE__),
      refused: await window.__DOVIZE__.invoke("get_user").catch((reason) => reason),
      cmds: window.__stubCalls.map((c) => c.cmd),
    }));
    assert.equal(result.frozen, true);
    assert.equal(result.refused, "AUTH_EXPIRED");
    assert.ok(result.cmds.includes("get_config"));
    assert.ok(result.cmds.includes("set_app_theme"));
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("theme", () => {
  // Only the pre-paint script runs: the page's module is not served.
  async function prePaint(stored, colorScheme) {
    const { page } = await openPage(browser.context, "/", {
      beforeLoad: async (p) => {
        await p.emulateMedia({ colorScheme });
        await p.route(/\/assets\/.*\.js$/, (route) => route.abort());
        // Storage outlives pages of one profile: set or clear it each time.
        await p.addInitScript((value) => {
          if (value === null) window.localStorage.removeItem("darovorurevu-theme");
          else window.localStorage.setItem("darovorurevu-theme", value);
        }, stored);
      },
    });
    const state = await page.evaluate(() => ({
      theme: document.documentElement.getAttribute("data-theme"),
      scheme: document.documentElement.style.colorScheme,
      noTransition: document.documentElement.classList.contains("no-transition"),
    }));
    await page.close();
    return state;
  }

  it("pre-paint script follows the stored theme and the system preference", async () => {
    const cases = [
      ["dark", "light", "dark"],
      ["light", "dark", null],
      [null, "dark", "dark"],
      ["system", "dark", "dark"],
      [null, "light", null],
      ["system", "light", null],
    ];
    for (const [stored, scheme, expected] of cases) {
      const state = await prePaint(stored, scheme);
      assert.equal(state.theme, expected, `stored=${stored} system=${scheme}`);
      assert.equal(state.scheme, expected === "dark" ? "dark" : "");
      assert.equal(state.noTransition, true);
    }
  });

  async function mainWith(theme, colorScheme) {
    const replies = { ...DEFAULT_REPLIES, get_config: { ok: true, value: { theme, hotkey: "Alt" } } };
    const { page, problems } = await openPage(browser.context, "/", {
      replies,
      beforeLoad: async (p) => {
        await p.emulateMedia({ colorScheme });
        await onboarded(p);
      },
    });
    await page.locator('[data-state="ready"]').waitFor();
    await page.waitForFunction(() => !document.documentElement.classList.contains("no-transition"));
    return { page, problems };
  }

  const themeState = (page) =>
    page.evaluate(() => ({
      theme: document.documentElement.getAttribute("data-theme"),
      stored: window.localStorage.getItem("darovorurevu-theme"),
      background: getComputedStyle(document.querySelector(".main-shell")).backgroundColor,
    }));

  it("applies light, dark and system modes from the settings", async () => {
    const cases = [
      ["light", "dark", "light", "rgb(249, 250, 251)"],
      ["dark", "light", "dark", "rgb(26, 26, 26)"],
      ["system", "dark", "dark", "rgb(26, 26, 26)"],
      ["system", "light", "light", "rgb(249, 250, 251)"],
    ];
    for (const [mode, scheme, resolved, background] of cases) {
      const { page, problems } = await mainWith(mode, scheme);
      await page.waitForFunction((r) => document.documentElement.getAttribute("data-theme") === r, resolved);
      const state = await themeState(page);
      assert.equal(state.stored, resolved, `${mode}/${scheme}`);
      await page.waitForFunction((bg) => getComputedStyle(document.querySelector(".main-shell")).backgroundColor === bg, background);
      const calls = await page.evaluate(() => window.__stubCalls);
      assert.ok(calls.some((c) => c.cmd === "set_app_theme" && c.args.theme === mode), `${mode}: set_app_theme`);
      assert.ok(calls.some((c) => c.cmd === "plugin:event|emit" && c.args.event === "theme-changed" && c.args.payload.theme === resolved));
      await screenshot(page, `theme-${mode}-${scheme}`);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });

  it("follows a system change in system mode only, and saves a chosen mode", async () => {
    {
      const { page } = await mainWith("system", "light");
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
      await page.emulateMedia({ colorScheme: "dark" });
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
      assert.equal((await themeState(page)).stored, "dark");
      await page.close();
    }
    {
      const { page } = await mainWith("light", "light");
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
      await page.emulateMedia({ colorScheme: "dark" });
      // Let the change event (if any) be handled before looking.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      assert.equal((await themeState(page)).theme, "light");

      await dispatch(page, "navigate-to-page", { page: "settings", section: "system" });
      await page.getByTestId("theme-mode").locator('button[data-value="dark"]').click();
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
      await page.waitForFunction(() => window.__stubCalls.some((c) => c.cmd === "save_config"));
      const save = await page.evaluate(() => window.__stubCalls.find((c) => c.cmd === "save_config"));
      assert.equal(save.args.source, "theme.update");
      assert.equal(save.args.config.theme, "dark");
      assert.equal(save.args.config.hotkey, "Alt");
      await page.close();
    }
  });
});
