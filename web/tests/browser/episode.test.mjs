// The activity episode detail and slideshow from the home list.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, openMainAt, paintJpeg, screenshot, setReply, settle, useBrowser } from "./support.mjs";

let JPEG;
const browser = useBrowser({
  viewport: { width: 1200, height: 860 },
  setUp: async (context) => {
    // A real picture as the capture bytes, drawn by the browser.
    JPEG = await paintJpeg(context, { text: "Chat with Ada" });
  },
});

const NOW = new Date(2026, 2, 10, 12, 0).getTime();
const event = (id, trigger) => ({ id, trigger, screenshot_path: `/caps/${id}.jpg`, thumb_path: `/caps/${id}.thumb.jpg`, captured_at_ms: NOW - 60_000 });
const EPISODE = { id: "ep1", activity_key: "wechat:Ada", app: "WeChat", start_ms: NOW - 120_000, end_ms: NOW - 60_000, status: "closed", events: [event("a", "voice_input_paste"), event("b", "enter_send"), event("c", "click")] };
const DETAIL = {
  status: "completed",
  summary: "Learned two names",
  model: "darovorurevu-pro",
  duration_ms: 4321,
  usage: { credits: 1.5 },
  candidates: [
    { type: "knowledge_note", status: "applied", title: "Team", section_title: "People", evidence_ids: ["a"], confidence: 0.9 },
    { type: "dictionary", status: "applied", normalized_value: "dough vise→Dovize、ada→Ada" },
    { type: "dictionary", status: "duplicate", normalized_value: "x→y" },
  ],
};

async function openHome(replies = {}, episode = EPISODE) {
  const opened = await openMainAt(browser.context, null, {
    config: { ai: { memory_learning: { recall_homepage_visible: true } } },
    time: new Date(NOW),
    replies: {
      list_veziz_avovaz_episodes: { ok: true, value: [episode] },
      get_veziz_avovaz_episode_learning_detail: { ok: true, value: DETAIL },
      get_veziz_avovaz_image: { ok: true, value: JPEG },
      run_veziz_avovaz_episode_learning: { ok: true, value: DETAIL },
      ...replies,
    },
  });
  await opened.page.getByTestId("episode-card").waitFor();
  await settle(opened.page);
  return opened;
}

describe("episode detail", () => {
  it("shows the summary, the written groups dictionary first, the model by name, and reloads only for its own episode", async () => {
    const { page, problems } = await openHome();
    await page.getByTestId("episode-details").click();
    await page.getByTestId("episode-meta").waitFor();
    await settle(page);
    assert.equal(await page.getByTestId("episode-summary").textContent(), "Learned two names");
    assert.deepEqual(await page.getByTestId("candidate-group").evaluateAll((els) => els.map((e) => e.dataset.kind)), ["dictionary", "knowledge"]);
    assert.deepEqual(await page.getByTestId("candidate-card").allTextContents(), [
      "dough vise→Dovize、ada→AdaAdded 2 voice correction rules.Written",
      "TeamUpdated the \"People\" section.Written",
    ], "the public build shows no evidence or confidence badges");
    assert.equal(await page.getByTestId("episode-meta").textContent(), "Model Advanced Model1.5 creditsDuration 4.3sRetry learning");
    await page.locator('[data-testid="episode-detail"] [data-testid="capture-image"][data-state="ready"]').waitFor();
    assert.deepEqual((await calls(page, "get_veziz_avovaz_image")).map((c) => c.args.path).filter((p) => p === "/caps/a.thumb.jpg").length >= 1, true);
    await screenshot(page, "episode-detail");
    const loads = async () => (await calls(page, "get_veziz_avovaz_episode_learning_detail")).filter((c) => c.args.episodeId === "ep1").length;
    const before = await loads();
    await dispatch(page, "veziz-avovaz-episode-updated", { kind: "events", episode_id: "other" });
    await settle(page);
    assert.equal(await loads(), before, "another episode's update does not reload");
    await dispatch(page, "veziz-avovaz-episode-updated", { kind: "snapshot", episode: { ...EPISODE } });
    await settle(page);
    assert.equal(await loads(), before + 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("shows a failed load's text and the nothing-written line", async () => {
    const { page } = await openHome({ get_veziz_avovaz_episode_learning_detail: { ok: false, error: "" } });
    await page.getByTestId("episode-details").click();
    await page.getByTestId("episode-error").waitFor();
    assert.equal(await page.getByTestId("episode-error").textContent(), "Unable to read learning details");
    assert.equal(await page.getByTestId("screen-stack").count(), 2, "the screens still show");
    await setReply(page, "get_veziz_avovaz_episode_learning_detail", { ok: true, value: { candidates: [{ type: "dictionary", status: "rejected" }] } });
    await dispatch(page, "veziz-avovaz-episode-updated", { kind: "events", episode_id: "ep1" });
    await page.getByTestId("episode-nothing").waitFor();
    assert.equal(await page.getByTestId("episode-summary").textContent(), "This recall has no summary yet. Only screenshot evidence is shown.");
    await page.close();
  });
});

describe("slideshow", () => {
  it("steps every 1.5 s, stops at the last image, and takes Space and Escape first", async () => {
    const { page } = await openHome();
    await page.clock.pauseAt(new Date(NOW + 60_000));
    await page.getByTestId("episode-details").click();
    await page.getByTestId("episode-meta").waitFor();
    await page.locator('[data-testid="episode-detail"] [data-testid="screen-stack"]').click();
    const show = page.getByTestId("slideshow");
    await show.waitFor();
    assert.deepEqual([await show.getAttribute("data-index"), await show.getAttribute("data-playing")], ["0", "true"]);
    await screenshot(page, "episode-slideshow");
    await page.clock.runFor(1500);
    assert.equal(await show.getAttribute("data-index"), "1");
    await page.clock.runFor(1500);
    assert.deepEqual([await show.getAttribute("data-index"), await show.getAttribute("data-playing")], ["2", "false"]);
    await page.clock.runFor(3000);
    assert.equal(await show.getAttribute("data-index"), "2");
    assert.equal(await page.getByTestId("slideshow-play").textContent(), "Play");
    await page.keyboard.press(" ");
    assert.deepEqual([await show.getAttribute("data-index"), await show.getAttribute("data-playing")], ["0", "true"]);
    await page.keyboard.press("Escape");
    await settle(page);
    assert.equal(await show.count(), 0);
    assert.equal(await page.getByTestId("episode-detail").count(), 1, "Escape closed only the slideshow");
    await page.clock.resume();
    await page.close();
  });

  it("neither plays nor offers play with a single image", async () => {
    const { page } = await openHome({}, { ...EPISODE, events: [event("only", "enter_send")] });
    await page.getByTestId("screen-stack").click();
    const show = page.getByTestId("slideshow");
    await show.waitFor();
    assert.equal(await show.getAttribute("data-playing"), "false");
    assert.equal(await page.getByTestId("slideshow-play").count(), 0);
    assert.equal(await page.locator(".play-badge").count(), 0);
    await page.close();
  });
});
