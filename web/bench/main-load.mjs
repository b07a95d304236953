// Main window load: the median over five cold loads of navigation to first
// contentful paint and navigation to the home page's content painted, on the
// built pages with a stub that answers at once; then the raw and Brotli sizes
// of the main entry and the chunks it loads. Fails when the home content
// misses its budget. The pages are served over HTTP on 127.0.0.1: request
// interception would add a round trip to this process for every asset,
// which the shell's in-process asset table does not.
import { readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { launch, openPage, servePages, DEFAULT_REPLIES } from "../tests/browser/support.mjs";

const pages = resolve(process.argv[2] ?? process.env.DOVIZE_WEB_PAGES_DIR ?? join(import.meta.dirname, "..", "dist"));
const LOADS = 5;
const BUDGET_MS = 300;

const replies = {
  ...DEFAULT_REPLIES,
  get_config: { ok: true, value: { theme: "light", language: "en", unified_hotkey: { keys: ["RAlt"], block_keys: true }, unified_hotkey_mode: "ShortPressRecord" } },
  get_transcriptions: { ok: true, value: { records: Array.from({ length: 50 }, (_, i) => ({ id: `r${i}`, text: `Dictation number ${i}`, timestamp: 1767225600 - i * 600, status: "success" })) } },
  list_veziz_avovaz_episodes: { ok: true, value: [] },
  set_window_chrome_dim: { ok: true, value: null },
  check_for_update: { ok: true, value: null },
  get_available_ai_providers: { ok: true, value: [] },
  get_model_download_state: { ok: true, value: { stage: "idle" } },
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await servePages([pages]);
const fcp = [];
const content = [];
for (let i = 0; i < LOADS; i += 1) {
  const browser = await launch({ intercept: false });
  const { page } = await openPage(browser.context, "/", {
    origin: server.origin,
    replies,
    beforeLoad: (p) =>
      p.addInitScript(() => {
        localStorage.setItem("hasCompletedOnboarding", "true");
        localStorage.setItem("hasSeenWhatsNew_v0.7.0", "true");
        // The time of the first frame drawn after a record card entered the
        // page, taken in the page itself: the bench's own polling and round
        // trips are not part of it.
        const seen = () => {
          if (!document.querySelector('[data-testid="record-card"]')) return false;
          requestAnimationFrame(() => {
            window.__homePaintedAt = performance.now();
          });
          return true;
        };
        new MutationObserver((_, observer) => {
          if (seen()) observer.disconnect();
        }).observe(document, { subtree: true, childList: true });
      }),
  });
  await page.waitForFunction(() => typeof window.__homePaintedAt === "number");
  const times = await page.evaluate(() => {
    const entry = performance.getEntriesByName("first-contentful-paint")[0];
    return { fcp: entry ? entry.startTime : NaN, content: window.__homePaintedAt };
  });
  fcp.push(times.fcp);
  content.push(times.content);
  await browser.close();
}
await server.close();

console.log(`navigation → first contentful paint: median ${median(fcp).toFixed(1)} ms over ${LOADS} cold loads`);
const home = median(content);
console.log(`navigation → home content painted: median ${home.toFixed(1)} ms (budget ${BUDGET_MS} ms: ${home <= BUDGET_MS ? "within" : "OVER"})`);
if (!(home <= BUDGET_MS)) process.exitCode = 1;

// The main entry and the chunks its page references or loads lazily.
const html = readFileSync(join(pages, "index.html"), "utf8");
const referenced = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((m) => m[1]);
const lazy = readdirSync(join(pages, "assets")).filter((f) => /^(SettingsPage|ModelsPage|Onboarding|ChatPage|SkillsPage|LibraryPage|KnowledgePage)-.*\.js$/.test(f)).map((f) => `assets/${f}`);
let rawTotal = 0;
let brTotal = 0;
for (const file of ["index.html", ...new Set([...referenced, ...lazy])]) {
  const bytes = readFileSync(join(pages, file));
  const br = brotliCompressSync(bytes).length;
  rawTotal += bytes.length;
  brTotal += br;
  console.log(`${file}: ${bytes.length} B raw, ${br} B Brotli`);
}
console.log(`main window total: ${rawTotal} B raw, ${brTotal} B Brotli`);
