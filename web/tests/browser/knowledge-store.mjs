// The knowledge page's test fixture: a small note store answered in the page
// (the dictionary, the style slot, single notes and the write history in
// window.__history), and helpers that open the page through the library.
import { openMainAt, settle } from "./support.mjs";

export const DICTIONARY = "# 2026-03-01\n\nfoo -> bar\nfoo → bar\nmy comment: keep this line\nDovize\n\n# Undated\n\nA改成B\n" + "t".repeat(28) + "\n" + "u".repeat(29) + "\n";

// get_note, the saves and the note list answered from window.__docs.
export const STORE = `(() => {
  const channel = window.webkit.messageHandlers.dovize;
  const plain = channel.postMessage.bind(channel);
  window.__docs = window.__docs ?? {
    style: { meta: { id: "style", title: "style", type: "style" }, content: "Friendly and short.\\r\\n", revision: "s1" },
    dictionary: { meta: { id: "dictionary", title: "dictionary", type: "dictionary" }, content: ${JSON.stringify(DICTIONARY)}, revision: "d1" },
    "About Me": { meta: { id: "About Me", title: "About Me", type: "note", updated_at: "2026-03-06T00:00:00Z", always_load_role: "about_me" }, content: "I am Ada", revision: "a1" },
    "Plan": { meta: { id: "Plan", title: "Plan", type: "note", updated_at: "2026-03-05T00:00:00Z", description: "The plan", heading_titles: [] }, content: "# Plan\\n\\nFirst", revision: "p1" },
    "Other": { meta: { id: "Other", title: "Other", type: "note", updated_at: "2026-03-04T00:00:00Z", description: null, heading_titles: [] }, content: "Other body", revision: "o1" },
  };
  window.__saveReply = window.__saveReply ?? null;
  channel.postMessage = (text) => {
    const m = JSON.parse(text);
    const a = m.args || {};
    const ok = (value) => { window.__stubCalls.push(m); return Promise.resolve(JSON.stringify({ ok: true, value })); };
    const fail = (error) => { window.__stubCalls.push(m); return Promise.resolve(JSON.stringify({ ok: false, error })); };
    const docs = window.__docs;
    switch (m.cmd) {
      case "list_notes": return ok(Object.values(docs).map((d) => d.meta));
      // A document's meta carries no role, as the store writes it.
      case "get_note": { if (!docs[a.id]) return fail("note not found"); const d = JSON.parse(JSON.stringify(docs[a.id])); delete d.meta.always_load_role; return ok(d); }
      case "save_core_memory_content": if (window.__memoryReply) return fail(window.__memoryReply); docs[a.memoryType].content = a.content; return ok({ content: a.content });
      case "save_knowledge_note_snapshot": {
        if (window.__saveReply) return fail(window.__saveReply);
        const d = docs[a.id];
        if (a.expectedRevision !== d.revision) return fail("MEMORY_REVISION_CONFLICT");
        const id = a.title;
        delete docs[a.id];
        docs[id] = { meta: { ...d.meta, id, title: a.title, description: a.description }, content: a.content, revision: d.revision + "+" };
        return ok({ meta: docs[id].meta, revision: docs[id].revision });
      }
      case "create_note": { const meta = { id: a.title, title: a.title, type: "note", updated_at: "2026-03-10T00:00:00Z", description: null, heading_titles: [] }; docs[a.title] = { meta, content: "", revision: "n1" }; return ok({ meta }); }
      case "delete_note": delete docs[a.id]; return ok(null);
      case "list_memory_learning_history": return ok((window.__history ?? {})[a.target === "knowledge" ? "knowledge:" + a.title : a.target] ?? []);
      case "open_memory_dir": return ok(null);
      default: return plain(text);
    }
  };
  // The clipboard as written by the page.
  window.__clipboard = null;
  Object.defineProperty(navigator, "clipboard", { value: { writeText: (t) => { window.__clipboard = t; return Promise.resolve(); }, readText: () => Promise.resolve(window.__clipboard) }, configurable: true });
  window.__states = [];
  window.addEventListener("darovorurevu:memory-state", (e) => window.__states.push(e.detail));
  window.__renames = [];
  window.addEventListener("darovorurevu:memory-note-renamed", (e) => window.__renames.push(e.detail));
})();`;

export async function openKnowledge(context, config = {}, beforeLoad) {
  const opened = await openMainAt(context, "library", {
    config,
    time: new Date(2026, 2, 10, 12, 0),
    beforeLoad: async (page) => {
      await page.addInitScript(STORE);
      if (beforeLoad) await beforeLoad(page);
    },
  });
  await opened.page.getByTestId("library-page").waitFor();
  await settle(opened.page);
  return opened;
}
export const card = (page, key) => page.locator(`[data-testid="library-card"][data-key="${key}"]`);
export const entries = (page) => page.getByTestId("dict-entry").allTextContents();
export const doc = (page, id) => page.evaluate((i) => window.__docs[i]?.content ?? null, id);

export async function openNote(page, key) {
  await card(page, key).click();
  await page.locator('[data-testid="note-detail"] [data-testid="markdown-editor"][data-ready="true"]').waitFor();
  await settle(page);
}
export async function typeInBody(page, text) {
  await page.locator(".note-body .dvz-editor-area > :last-child").click();
  await page.keyboard.press("End");
  await page.keyboard.type(text);
  await settle(page);
}
