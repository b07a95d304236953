// The chat renderer's and the note editor's chunk sizes (raw and Brotli),
// frame times while a 20 kB reply streams in 500 deltas, and the time to
// upload a 25 MB file through the editor against a stub that answers at once.
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { brotliCompressSync } from "node:zlib";
import { build } from "vite";
import { DEFAULT_REPLIES, launch, openPage } from "../tests/browser/support.mjs";

const pages = resolve(process.argv[2] ?? process.env.DOVIZE_WEB_PAGES_DIR ?? join(import.meta.dirname, "..", "dist"));
const web = resolve(import.meta.dirname, "..");

// Sizes.
const assets = readdirSync(join(pages, "assets"));
for (const [label, pattern] of [["main entry", /^index-.*\.js$/], ["chat page", /^ChatPage-.*\.js$/], ["chat renderer", /^Markdown-.*\.js$/], ["note editor", /^KnowledgeMarkdownEditor-.*\.js$/]]) {
  for (const file of assets.filter((f) => pattern.test(f))) {
    const bytes = readFileSync(join(pages, "assets", file));
    console.log(`${label} (${file}): ${bytes.length} B raw, ${brotliCompressSync(bytes).length} B Brotli`);
  }
}

const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

// Streaming: 500 deltas of a 20 kB Markdown reply, one every 4 ms.
{
  const browser = await launch({ roots: [pages] });
  const { page } = await openPage(browser.context, "/", {
    replies: {
      ...DEFAULT_REPLIES,
      get_config: { ok: true, value: { theme: "light", language: "en", unified_hotkey: { keys: ["RAlt"], block_keys: true }, unified_hotkey_mode: "ShortPressRecord", auth: { user: { id: "u" } }, ai: { chat: { provider: "dovize_member", model: "dovize-advanced" } } } },
      get_transcriptions: { ok: true, value: { records: [] } },
      list_veziz_avovaz_episodes: { ok: true, value: [] },
      set_window_chrome_dim: { ok: true, value: null },
      check_for_update: { ok: true, value: null },
      load_chat_session: { ok: true, value: { messages: [] } },
      send_chat_message: { ok: true, value: null },
    },
    beforeLoad: (p) => p.addInitScript(() => {
      localStorage.setItem("hasCompletedOnboarding", "true");
      localStorage.setItem("hasSeenWhatsNew_v0.7.0", "true");
    }),
  });
  await page.locator('[data-testid="main-root"][data-state="ready"]').waitFor();
  await page.getByTestId("nav-chat").click();
  await page.getByTestId("chat-input").fill("Write a long answer");
  await page.getByTestId("chat-send").click();
  const frames = await page.evaluate(async () => {
    const para = "Some **bold** words, a [link](https://example.com), `code` and a list:\n\n- one\n- two\n\n```js\nconst x = 1;\n```\n\n";
    let full = "";
    while (full.length < 20_000) full += para;
    full = full.slice(0, 20_000);
    const times = [];
    let last = performance.now();
    let running = true;
    const tick = (now) => {
      times.push(now - last);
      last = now;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    for (let i = 1; i <= 500; i++) {
      window.__DOVIZE__.dispatch("chat-event", { type: "assistant_delta", text: full.slice(0, Math.round((full.length * i) / 500)) });
      await new Promise((r) => setTimeout(r, 4));
    }
    await new Promise((r) => setTimeout(r, 100));
    running = false;
    return times.slice(1);
  });
  console.log(`20 kB reply in 500 deltas: ${frames.length} frames, median ${pct(frames, 0.5).toFixed(1)} ms, p95 ${pct(frames, 0.95).toFixed(1)} ms, max ${Math.max(...frames).toFixed(1)} ms`);
  await browser.close();
}

// Upload: a 25 MB file pasted into the editor in knowledge mode.
{
  const dir = mkdtempSync(join(tmpdir(), "dovize-bench-harness-"));
  await build({ configFile: join(web, "harness", "vite.config.ts"), logLevel: "error", build: { outDir: dir } });
  const browser = await launch({ roots: [dir] });
  const { page } = await openPage(browser.context, "/editor.html?mode=knowledge", {
    replies: {
      begin_knowledge_asset_upload: { ok: true, value: { uploadId: "u1" } },
      append_knowledge_asset_upload_chunk: { ok: true, value: null },
      commit_knowledge_asset_upload: { ok: true, value: { relativePath: "./assets/big.bin", markdown: "[big.bin](./assets/big.bin)", displayName: "big.bin", sizeBytes: 25_000_000, kind: "file", mimeType: "application/octet-stream" } },
      knowledge_asset_exists: { ok: true, value: true },
    },
  });
  await page.locator('[data-testid="markdown-editor"][data-ready="true"]').waitFor();
  const ms = await page.locator(".dvz-editor-area").evaluate(async (el) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(25_000_000).fill(7)], "big.bin", { type: "application/octet-stream" }));
    el.focus();
    const start = performance.now();
    el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    while (!window.__stubCalls.some((m) => m.cmd === "commit_knowledge_asset_upload")) await new Promise((r) => setTimeout(r, 5));
    return performance.now() - start;
  });
  const chunks = await page.evaluate(() => window.__stubCalls.filter((m) => m.cmd === "append_knowledge_asset_upload_chunk").length);
  console.log(`25 MB upload through the stub: ${ms.toFixed(0)} ms in ${chunks} chunks`);
  await browser.close();
  rmSync(dir, { recursive: true, force: true });
}
