// The knowledge page's write history in the internal flavour of the pages
// (built here into a temporary folder): the dialog of each view, its record
// times, and an episode opened from a record with its run controls and
// evidence badges.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { card, openKnowledge, openNote, typeInBody } from "./knowledge-store.mjs";
import { calls, paintJpeg, screenshot, setReply, settle, useBrowser } from "./support.mjs";

let JPEG;
const browser = useBrowser({
  viewport: { width: 1200, height: 860 },
  build: { config: "vite.config.ts", prefix: "dovize-internal-pages-", env: { DOVIZE_INTERFACE_FLAVOUR: "internal" } },
  setUp: async (context) => {
    JPEG = await paintJpeg(context, { background: "#fde68a" });
  },
});

const NOW = new Date(2026, 2, 10, 12, 0);
const at = (...parts) => new Date(...parts).toISOString();
const HISTORY = {
  me: [
    { at: at(2026, 2, 10, 9, 5), summary: "Prefers short replies", episode_id: "ep1" },
    { at: at(2026, 2, 9, 18, 30), summary: "Uses no emoji", episode_id: "ep-empty" },
    { at: at(2026, 1, 28, 14, 0), summary: "Signs with Ada", episode_id: "ep-gone" },
    { at: "sometime", summary: "Odd record", episode_id: "ep-slow" },
  ],
  "knowledge:Plan": [{ at: at(2026, 2, 10, 8, 0), summary: "Added the launch date", episode_id: "ep1" }],
};
const event = (id, trigger) => ({ id, trigger, screenshot_path: `/caps/${id}.jpg`, thumb_path: `/caps/${id}.thumb.jpg` });
const EPISODE = { id: "ep1", activity_key: "wechat:Ada", app: "WeChat", start_ms: NOW.getTime() - 120_000, end_ms: NOW.getTime() - 60_000, status: "closed", events: [event("a", "enter_send"), event("b", "click")] };
const DETAIL = {
  summary: "Learned how Ada writes",
  model: "gpt-test",
  duration_ms: 2000,
  agent_run_id: "run-7",
  candidates: [
    { type: "knowledge_note", status: "applied", title: "Style", claim: "replace", evidence_ids: ["a", "b"], confidence: 0.874 },
    { type: "dictionary", status: "applied", normalized_value: "ada→Ada" },
  ],
};
const EPISODES = `(() => {
  const channel = window.webkit.messageHandlers.dovize;
  const inner = channel.postMessage.bind(channel);
  channel.postMessage = (text) => {
    const m = JSON.parse(text);
    // A held note save stays under way.
    if (m.cmd === "save_knowledge_note_snapshot" && window.__holdSave) {
      window.__stubCalls.push(m);
      return new Promise(() => {});
    }
    if (m.cmd !== "get_veziz_avovaz_episode") return inner(text);
    window.__stubCalls.push(m);
    const id = m.args.episodeId;
    if (id === "ep-slow") return new Promise(() => {});
    if (id === "ep-gone") return Promise.resolve(JSON.stringify({ ok: false, error: "Recall episode not found" }));
    const episode = ${JSON.stringify(EPISODE)};
    return Promise.resolve(JSON.stringify({ ok: true, value: id === "ep-empty" ? { ...episode, id, events: [] } : episode }));
  };
})();`;

async function open() {
  return openKnowledge(browser.context, {}, async (page) => {
    await page.addInitScript(`window.__history = ${JSON.stringify(HISTORY)};`);
    await page.addInitScript(EPISODES);
  });
}

async function withReplies(page) {
  await setReply(page, "get_veziz_avovaz_episode_learning_detail", { ok: true, value: DETAIL });
  await setReply(page, "get_veziz_avovaz_image", { ok: true, value: JPEG });
  await setReply(page, "get_agent_run", { ok: true, value: { run_id: "run-7", status: "completed", events: [] } });
  await setReply(page, "run_veziz_avovaz_episode_learning", "pending");
}

describe("write history (internal flavour)", () => {
  it("lists the style records with their times and opens an episode with its run controls", async () => {
    const { page, problems } = await open();
    await withReplies(page);
    await card(page, "style").click();
    await page.getByTestId("style-view").waitFor();
    await page.getByTestId("history-open").click();
    await page.getByTestId("history-record").first().waitFor();
    await settle(page);
    assert.equal(await page.getByTestId("history-title").textContent(), "Style write history");
    assert.equal(await page.getByTestId("history-subtitle").textContent(), "Write history · 4");
    assert.deepEqual(await page.locator(".history-time").allTextContents(), ["Today 09:05 AM", "Yesterday 06:30 PM", "2026-02-28 02:00 PM", "Unknown time"]);
    assert.deepEqual(await page.locator(".history-summary").allTextContents(), ["Prefers short replies", "Uses no emoji", "Signs with Ada", "Odd record"]);
    assert.deepEqual((await calls(page, "list_memory_learning_history")).at(-1).args, { target: "me" });
    await screenshot(page, "knowledge-write-history");

    // An episode without events, and one the store cannot find.
    await page.getByTestId("history-record").nth(1).click();
    await page.getByTestId("history-error").waitFor();
    assert.equal(await page.getByTestId("history-error").textContent(), "Veziz Avovaz detail not found");
    await page.getByTestId("history-record").nth(2).click();
    await settle(page);
    assert.equal(await page.getByTestId("history-error").textContent(), "Recall episode not found");

    await page.getByTestId("history-record").first().click();
    await page.getByTestId("episode-meta").waitFor();
    await settle(page);
    assert.equal(await page.getByTestId("episode-summary").textContent(), "Learned how Ada writes");
    assert.deepEqual(await page.getByTestId("candidate-card").allTextContents(), [
      "ada→AdaWill correct ada to Ada.Written",
      "StyleOrganized this knowledge note.WrittenEvidence 2Confidence 87%",
    ]);
    await page.locator('[data-testid="episode-detail"] [data-testid="capture-image"][data-state="ready"]').waitFor();
    await page.locator('[data-testid="episode-detail"] .trace-toggle').click();
    await settle(page);
    assert.deepEqual((await calls(page, "get_agent_run")).map((c) => c.args), [{ runId: "run-7" }]);
    await screenshot(page, "knowledge-write-history-episode");

    // Retry: one call while it runs, the button reads "Learning...".
    await page.getByTestId("episode-retry-learning").click();
    await settle(page);
    assert.equal(await page.getByTestId("episode-retry-learning").textContent(), "Learning...");
    assert.equal(await page.getByTestId("episode-retry-learning").isDisabled(), true);
    await page.getByTestId("episode-retry-learning").click({ force: true });
    await settle(page);
    assert.deepEqual((await calls(page, "run_veziz_avovaz_episode_learning")).map((c) => c.args), [{ episodeId: "ep1", retry: true }]);

    // The screens open the slideshow; Escape closes it, then the episode, then the history.
    await page.locator('[data-testid="episode-detail"] [data-testid="screen-stack"]').click();
    await page.getByTestId("slideshow").waitFor();
    await page.keyboard.press("Escape");
    await settle(page);
    assert.deepEqual([await page.getByTestId("slideshow").count(), await page.getByTestId("episode-detail").count()], [0, 1]);
    await page.keyboard.press("Escape");
    await settle(page);
    assert.deepEqual([await page.getByTestId("episode-detail").count(), await page.getByTestId("history-dialog").count()], [0, 1]);
    await page.keyboard.press("Escape");
    await settle(page);
    assert.equal(await page.getByTestId("history-dialog").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows the opening line in place of a record, the empty dictionary history and a note's own history", async () => {
    const { page } = await open();
    await withReplies(page);
    await card(page, "style").click();
    await page.getByTestId("history-open").click();
    await page.getByTestId("history-record").nth(3).click();
    await settle(page);
    assert.equal(await page.getByTestId("history-record").nth(3).textContent(), "Opening Veziz Avovaz detail...");
    await page.getByTestId("history-dialog").click({ position: { x: 5, y: 5 } });
    await settle(page);
    assert.equal(await page.getByTestId("history-dialog").count(), 0, "a click beside the dialog closes it");

    await page.getByTestId("knowledge-back").click();
    await card(page, "dict").click();
    await page.getByTestId("dict-view").waitFor();
    await page.getByTestId("history-open").click();
    await page.getByTestId("history-empty").waitFor();
    assert.equal(await page.getByTestId("history-title").textContent(), "Dictionary write history");
    assert.equal(await page.getByTestId("history-subtitle").textContent(), "Write history");
    assert.equal(await page.getByTestId("history-empty").textContent(), "No Veziz Avovaz write history yet");
    await page.keyboard.press("Escape");

    await page.getByTestId("knowledge-back").click();
    await openNote(page, "Plan");
    await page.getByTestId("history-open").click();
    await page.getByTestId("history-record").first().waitFor();
    assert.equal(await page.getByTestId("history-title").textContent(), "Plan write history");
    assert.equal(await page.getByTestId("history-subtitle").textContent(), "Write history · 1");
    assert.deepEqual((await calls(page, "list_memory_learning_history")).at(-1).args, { target: "knowledge", title: "Plan" });
    await page.keyboard.press("Escape");

    // The note's history button waits while a save runs.
    await page.evaluate(() => { window.__holdSave = true; });
    await typeInBody(page, " more");
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal(await page.getByTestId("note-tag").textContent(), "Saving...");
    assert.equal(await page.getByTestId("history-open").isDisabled(), true);
    await page.close();
  });
});
