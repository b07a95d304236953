// Browser test support: Debian's Chromium driven by playwright-core, pages
// served from a built folder through request interception (no sockets; the
// load benchmark serves them over loopback HTTP instead), and a stub of the
// shell's message handler.
import { mkdtempSync, readFileSync, rmSync, existsSync, statSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const ORIGIN = "http://dovize.test";

// The reply of a command that answers nothing.
export const OK = { ok: true, value: null };

const CONTENT_TYPES = {
  ".html": "text/html",
  ".css": "text/css",
  ".js": "text/javascript",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
  ".json": "application/json",
};

export function chromiumPath() {
  if (process.env.DOVIZE_CHROMIUM) return process.env.DOVIZE_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    const candidate = join(dir, "chromium");
    if (dir && existsSync(candidate)) return candidate;
  }
  return "/usr/bin/chromium";
}

export function artefactDir() {
  const dir = process.env.DOVIZE_ARTEFACT_DIR ?? join(tmpdir(), "dovize-web-artefacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The same lookup as the shell's asset table: key, key + ".html",
// key + "/index.html", "/index.html".
function resolveFile(root, pathname) {
  let path = pathname.endsWith("/") ? pathname.slice(0, -1) : pathname;
  try {
    path = decodeURIComponent(path);
  } catch {
    // keep the raw path
  }
  const key = path.split("/").filter((p) => p && p !== ".").join("/");
  const tries = key ? [key, `${key}.html`, `${key}/index.html`, "index.html"] : ["index.html"];
  for (const t of tries) {
    const file = resolve(root, t);
    if (file.startsWith(resolve(root)) && existsSync(file) && statSync(file).isFile()) return file;
  }
  return null;
}

// The first of the folders that holds the path: its file and content type.
function findAsset(roots, pathname) {
  for (const root of roots) {
    const file = resolveFile(root, pathname);
    if (file) return { body: readFileSync(file), contentType: CONTENT_TYPES[extname(file)] ?? "application/octet-stream" };
  }
  return null;
}

// Serves the folders over HTTP on 127.0.0.1 with the same lookup, for the
// load benchmark: request interception costs a round trip to this process
// per asset, which the shell's in-process asset table does not.
export async function servePages(roots) {
  const server = createServer((request, response) => {
    const asset = findAsset(roots, new URL(request.url ?? "/", "http://127.0.0.1").pathname);
    if (!asset) {
      response.writeHead(404).end("asset not found");
      return;
    }
    response.writeHead(200, { "content-type": asset.contentType, "cache-control": "no-store" }).end(asset.body);
  });
  await new Promise((resolveListen, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolveListen);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

// Chromium on a fresh profile. Requests to ORIGIN are answered from
// `roots`, others refused; with `intercept: false` nothing is intercepted
// (the pages then come from servePages).
export async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "dovize-chromium-"));
  const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    // Chromium refuses to start as root with its sandbox on.
    chromiumSandbox: !isRoot,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: options.viewport ?? { width: 1200, height: 780 },
    colorScheme: options.colorScheme ?? "light",
    timeout: 60_000,
  });
  context.setDefaultTimeout(20_000);
  if (options.intercept !== false) {
    await context.route("**/*", (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== ORIGIN) return route.abort();
      const asset = findAsset(options.roots ?? [], url.pathname);
      if (asset) return route.fulfill({ status: 200, contentType: asset.contentType, body: asset.body });
      return route.fulfill({ status: 404, body: "asset not found" });
    });
  }
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Builds the pages of a vite config (a path under web/) into a new temporary
// folder and answers the folder; `env` holds variables set for the build only.
export async function buildPages(configFile, prefix, env = {}) {
  const { build } = await import("vite");
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const saved = Object.fromEntries(Object.keys(env).map((k) => [k, process.env[k]]));
  Object.assign(process.env, env);
  try {
    await build({ configFile: resolve(import.meta.dirname, "..", "..", configFile), logLevel: "error", build: { outDir: dir } });
  } catch (error) {
    rmSync(dir, { recursive: true, force: true });
    throw error;
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
  return dir;
}

// One Chromium for the tests of a file: launched before them on the built
// pages (or on the pages `build` names: {config, prefix, env} for
// buildPages, folder removed afterwards) and closed after them. The handle's
// `context` is set once the launch is done; `setUp(context)` runs then, in
// the same hook (the runner starts a file's top-level hooks side by side).
export function useBrowser({ viewport, build, setUp } = {}) {
  const browser = { context: null };
  let launched;
  let built;
  before(async () => {
    if (build) built = await buildPages(build.config, build.prefix, build.env);
    launched = await launch({ roots: [built ?? pagesDir()], viewport });
    browser.context = launched.context;
    if (setUp) await setUp(launched.context);
  });
  after(async () => {
    await launched?.close();
    if (built) rmSync(built, { recursive: true, force: true });
  });
  return browser;
}

// Installed before any page script: answers the runtime's messages from a
// table of replies (command -> {ok, value} or {ok: false, error}) and records
// every message in window.__stubCalls. A reply "pending" never comes; "held"
// comes (as OK) when the test calls releaseHeld.
export function stubScript(replies) {
  return `(() => {
    const replies = ${JSON.stringify(replies)};
    window.__stubCalls = [];
    window.__stubReplies = replies;
    window.__stubHeld = [];
    window.webkit = { messageHandlers: { dovize: { postMessage(text) {
      const message = JSON.parse(text);
      window.__stubCalls.push(message);
      const reply = window.__stubReplies[message.cmd];
      if (reply === "pending") return new Promise(() => {});
      if (reply === "held") return new Promise((done) => window.__stubHeld.push(() => done(JSON.stringify({ ok: true, value: null }))));
      return Promise.resolve(JSON.stringify(reply ?? { ok: false, error: "unknown command " + message.cmd }));
    } } } };
  })();`;
}

// The back end's recognisers as it answers them: the file the C++ tests
// hold the answer of get_asr_provider_catalogue to.
export const RECOGNISERS = JSON.parse(readFileSync(resolve(import.meta.dirname, "..", "..", "..", "tests", "fixtures", "asr", "recognisers.json"), "utf8"));

export const DEFAULT_REPLIES = {
  get_config: { ok: true, value: { theme: "system", language: "en" } },
  save_config: { ok: true, value: null },
  set_app_theme: { ok: true, value: null },
  "plugin:event|emit": { ok: true, value: null },
  "plugin:event|emit_to": { ok: true, value: null },
  "plugin:app|version": { ok: true, value: "0.7.6" },
  // The main window's start-up probe and device list.
  check_model_status: { ok: true, value: { downloaded: false } },
  list_audio_devices: { ok: true, value: [] },
  get_asr_provider_catalogue: { ok: true, value: RECOGNISERS },
};

// A page with the stub, collecting page errors and policy violations.
// With `platform`, the page gets the shell's injected bridge telling it that
// operating system.
export async function openPage(context, path, { replies = DEFAULT_REPLIES, beforeLoad, injected = false, platform, origin = ORIGIN } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  page.on("console", (message) => {
    const text = message.text();
    if (/Content Security Policy|Refused to/i.test(text)) problems.push(`csp: ${text}`);
  });
  await page.addInitScript(injected || platform ? injectedBridgeScript(replies, platform) : stubScript(replies));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(`${origin}${path}`, { waitUntil: "load" });
  return { page, problems };
}

// What has the focus: its test id, else its label, else its text.
export const focused = (page) => page.evaluate(() => { const el = document.activeElement; return el?.getAttribute("data-testid") ?? el?.getAttribute("aria-label") ?? el?.textContent ?? null; });

export async function screenshot(page, name) {
  await page.screenshot({ path: join(artefactDir(), `${name}.png`) });
}

export function pagesDir() {
  const dir = process.env.DOVIZE_WEB_PAGES_DIR ?? resolve(import.meta.dirname, "..", "..", "dist");
  if (!existsSync(join(dir, "index.html"))) throw new Error(`no built pages in ${dir}`);
  return dir;
}

// A shell that injects its own frozen bridge at document start and answers
// {"ok": value} or {"err": text}; events go through its own dispatcher. The
// bridge names `platform` when one is given.
export function injectedBridgeScript(replies, platform) {
  return `(() => {
    window.__stubReplies = ${JSON.stringify(replies)};
    window.__stubCalls = [];
    const channel = { postMessage(text) {
      const message = JSON.parse(text);
      window.__stubCalls.push(message);
      const r = window.__stubReplies[message.cmd];
      if (r === "pending") return new Promise(() => {});
      return Promise.resolve(JSON.stringify(r && r.ok ? { ok: r.value ?? null } : { err: r ? r.error : "unknown command " + message.cmd }));
    } };
    window.webkit = { messageHandlers: { dovize: channel } };
    const listeners = new Map();
    const invoke = (cmd, args) => channel.postMessage(JSON.stringify({ cmd, args: args ?? {} })).then((text) => {
      const answer = JSON.parse(text);
      if ("err" in answer) throw answer.err;
      return answer.ok;
    });
    const listen = (event, fn) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    };
    const dispatch = (event, payload) => [...(listeners.get(event) ?? [])].forEach((fn) => fn({ event, payload }));
    const bridge = ${platform ? `{ invoke, listen, platform: ${JSON.stringify(platform)} }` : "{ invoke, listen }"};
    Object.defineProperty(window, "__DOVIZE__", { value: Object.freeze(bridge), writable: false, configurable: false });
    Object.defineProperty(window, "__DOVIZE_SHELL_DISPATCH__", { value: dispatch, writable: false, configurable: false });
  })();`;
}

// Delivers one event from the shell to the page.
export function dispatch(page, event, payload) {
  return page.evaluate(([e, p]) => (window.__DOVIZE_SHELL_DISPATCH__ ?? window.__DOVIZE__.dispatch)(e, p), [event, payload ?? null]);
}

// The calls the page made so far, optionally of one command only.
export function calls(page, cmd) {
  return page.evaluate((c) => window.__stubCalls.filter((m) => !c || m.cmd === c), cmd ?? null);
}

// Answers every call held so far (see stubScript); resolves with how many.
export function releaseHeld(page) {
  return page.evaluate(() => {
    const held = window.__stubHeld.splice(0);
    held.forEach((answer) => answer());
    return held.length;
  });
}

// Changes one reply of the stub while the page runs.
export function setReply(page, cmd, reply) {
  return page.evaluate(([c, r]) => {
    window.__stubReplies[c] = r;
  }, [cmd, reply]);
}

// Lets pending promise callbacks and React's renders run (they do not wait
// for the page clock): message-channel turns until three in a row changed
// nothing in the document, so a render sliced over several turns under load
// still completes.
export function settle(page) {
  return page.evaluate(() => new Promise((resolve) => {
    let changed = false;
    const observer = new MutationObserver(() => {
      changed = true;
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    const channel = new MessageChannel();
    let quiet = 0;
    let turns = 0;
    channel.port1.onmessage = () => {
      observer.takeRecords().length && (changed = true);
      quiet = changed ? 0 : quiet + 1;
      changed = false;
      if (quiet >= 3 || ++turns > 500) {
        observer.disconnect();
        resolve(null);
      } else {
        channel.port2.postMessage(0);
      }
    };
    channel.port2.postMessage(0);
  }));
}

// A page whose clock is installed before load and paused a minute later;
// with `root`, once that test id is in the page and the page has settled.
export async function openPausedPage(context, path, { replies, viewport, beforeLoad, root } = {}) {
  const start = new Date("2026-03-01T10:00:00Z");
  const opened = await openPage(context, path, {
    replies,
    beforeLoad: async (p) => {
      if (viewport) await p.setViewportSize(viewport);
      await p.clock.install({ time: start });
      if (beforeLoad) await beforeLoad(p);
    },
  });
  await opened.page.clock.pauseAt(new Date(start.getTime() + 60_000));
  if (root) {
    await opened.page.getByTestId(root).waitFor();
    await settle(opened.page);
  }
  return opened;
}

// The main window with the first run done and its clock installed at `time`,
// switched to one page through its sidebar entry (or left on home).
export async function openMainAt(context, nav, { config = {}, replies = {}, time = new Date(2026, 2, 10, 12, 0), beforeLoad } = {}) {
  const opened = await openPage(context, "/", {
    replies: {
      ...DEFAULT_REPLIES,
      get_config: { ok: true, value: { theme: "light", language: "en", unified_hotkey_mode: "ShortPressRecord", ...config } },
      get_transcriptions: { ok: true, value: { records: [] } },
      list_veziz_avovaz_episodes: { ok: true, value: [] },
      set_window_chrome_dim: { ok: true, value: null },
      check_for_update: { ok: true, value: null },
      ...replies,
    },
    beforeLoad: async (page) => {
      await page.clock.install({ time });
      await page.addInitScript(() => {
        localStorage.setItem("hasCompletedOnboarding", "true");
        localStorage.setItem("hasSeenWhatsNew_v0.7.0", "true");
      });
      if (beforeLoad) await beforeLoad(page);
    },
  });
  const { page } = opened;
  await page.clock.runFor(200);
  await page.locator('[data-testid="main-root"][data-state="ready"]').waitFor();
  if (nav) await page.getByTestId(`nav-${nav}`).click();
  await settle(page);
  return opened;
}

// The bytes of a 320x200 JPEG the browser draws: a background colour and an
// optional line of text (what the capture-image command answers).
export async function paintJpeg(context, { background, text } = {}) {
  const painter = await context.newPage();
  try {
    return await painter.evaluate(([fill, line]) => new Promise((done) => {
      const c = document.createElement("canvas");
      c.width = 320;
      c.height = 200;
      const g = c.getContext("2d");
      g.fillStyle = fill;
      g.fillRect(0, 0, 320, 200);
      if (line) {
        g.fillStyle = "#1e3a8a";
        g.font = "24px sans-serif";
        g.fillText(line, 20, 50);
      }
      c.toBlob((b) => b.arrayBuffer().then((a) => done([...new Uint8Array(a)])), "image/jpeg");
    }), [background ?? "#dbeafe", text ?? ""]);
  } finally {
    await painter.close();
  }
}
