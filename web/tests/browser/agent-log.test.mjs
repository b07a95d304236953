import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, DEFAULT_REPLIES, dispatch, OK, openPausedPage, screenshot, settle, useBrowser } from "./support.mjs";

// The agent's cancel command does not exist yet: the page ignores the failure.
const REPLIES = { ...DEFAULT_REPLIES, hide_agent_log_window: OK };

const browser = useBrowser();

function panel() {
  return openPausedPage(browser.context, "/agent-log", { replies: REPLIES, viewport: { width: 360, height: 420 }, root: "agent-log-root" });
}

const agent = async (page, event) => {
  await dispatch(page, "agent-event", event);
  await settle(page);
};
const lines = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".agent-log-entry")].map((e) => `${e.querySelector(".agent-log-icon").textContent} ${e.querySelector(".agent-log-content").innerText.replace(/\n+/g, " | ")}`),
  );
const header = (page) =>
  page.evaluate(() => ({
    status: document.querySelector(".agent-log-status")?.textContent ?? null,
    dot: !!document.querySelector(".agent-log-dot"),
    cancel: !!document.querySelector('[data-testid="agent-log-cancel"]'),
    title: document.querySelector(".agent-log-title").textContent,
  }));

describe("agent log", () => {
  it("takes voice-assistant runs and runs without a profile only", async () => {
    const { page, problems } = await panel();
    await agent(page, { type: "task_start", task: "chat task", profile: "chat" });
    assert.deepEqual(await lines(page), []);
    await agent(page, { type: "task_start", task: "Open the notes", profile: "voice_assistant" });
    await agent(page, { type: "iteration_start", iteration: 1, max_iterations: 8, profile: "chat" });
    await agent(page, { type: "iteration_start", iteration: 2, max_iterations: 8 });
    await agent(page, { type: "mystery" });
    assert.deepEqual(await lines(page), ["▶ Open the notes", "● Step 2/8"]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("starts a fresh list for each task and renders every entry type", async () => {
    const { page } = await panel();
    await agent(page, { type: "task_start", task: "old run" });
    await agent(page, { type: "completed", message: "old done" });
    const events = [
      { type: "task_start", task: "Summarise my day" },
      { type: "iteration_start", iteration: 2, max_iterations: 8 },
      { type: "thinking_complete", duration_ms: 1250 },
      { type: "thinking_complete" },
      { type: "tool_call_start", tool: "read_file" },
      { type: "tool_executing", title: "Reading notes.md" },
      { type: "tool_activity", tool: "search" },
      { type: "tool_activity", title: "Searching the web", tool: "search" },
      { type: "tool_result", title: "Read notes.md", duration_ms: 340, preview: "line one\nline two" },
      { type: "tool_result", title: "No duration" },
      { type: "tool_error", error: "file not found" },
      { type: "error", message: "model timed out" },
      { type: "plan_update", steps: [{ step: "Read", status: "completed" }, { step: "Write", status: "in_progress" }, { step: "Send", status: "pending" }], explanation: "Two steps left" },
      { type: "status_change", status: "thinking" },
      { type: "completed", message: "All done" },
    ];
    for (const event of events) await agent(page, event);
    assert.deepEqual(await lines(page), [
      "▶ Summarise my day",
      "● Step 2/8",
      "◉ 1.3s",
      "◉ 0.0s",
      "> read_file",
      "> Reading notes.md",
      "> search",
      "> Searching the web",
      "✓ Read notes.md · 0.3s | line one | line two",
      "✓ No duration",
      "✗ file not found",
      "✗ model timed out",
      "📋 ✓ | Read | → | Write | ○ | Send | Two steps left",
      "✓ All done",
    ]);
    const list = await page.evaluate(() => {
      const l = document.querySelector('[data-testid="agent-log-list"]');
      return { atEnd: Math.abs(l.scrollTop + l.clientHeight - l.scrollHeight) <= 1 };
    });
    assert.equal(list.atEnd, true);
    await screenshot(page, "agent-log-run");
    await page.close();
  });

  it("keeps one plan, the last, at the end", async () => {
    const { page } = await panel();
    await agent(page, { type: "task_start", task: "t" });
    await agent(page, { type: "plan_update", steps: [{ step: "one", status: "pending" }] });
    await agent(page, { type: "tool_call_start", tool: "a" });
    await agent(page, { type: "plan_update", steps: [{ step: "two", status: "pending" }] });
    await agent(page, { type: "plan_update", steps: [{ step: "three", status: "in_progress" }] });
    assert.deepEqual(await lines(page), ["▶ t", "> a", "📋 → | three"]);
    await page.close();
  });

  it("shows the status and the cancel button while active only", async () => {
    const { page } = await panel();
    assert.deepEqual(await header(page), { status: null, dot: false, cancel: false, title: "Agent" });
    await agent(page, { type: "task_start", task: "t" });
    assert.deepEqual(await header(page), { status: "Thinking...", dot: true, cancel: true, title: "Agent" });
    for (const [status, label] of [["tool_running", "Running..."], ["retrying", "Retrying..."], ["compacting", "Compacting context..."]]) {
      await agent(page, { type: "status_change", status });
      assert.equal((await header(page)).status, label);
    }
    await page.getByTestId("agent-log-cancel").click();
    await settle(page);
    assert.equal((await header(page)).status, "Stopping...");
    assert.deepEqual(await calls(page, "cancel_agent"), [{ cmd: "cancel_agent", args: {} }]);
    await agent(page, { type: "status_change", status: "completed" });
    assert.deepEqual(await header(page), { status: null, dot: false, cancel: false, title: "Agent" });
    await dispatch(page, "agent-cancel-requested", null);
    await settle(page);
    assert.equal((await header(page)).status, "Stopping...");
    await page.close();
  });

  it("adds one Cancelled entry and hides 1,200 ms after the last cancel, unless the run goes on", async () => {
    const { page } = await panel();
    await agent(page, { type: "task_start", task: "t" });
    await agent(page, { type: "status_change", status: "cancelled" });
    await page.clock.runFor(600);
    await agent(page, { type: "status_change", status: "cancelled" });
    assert.deepEqual(await lines(page), ["▶ t", "■ Cancelled"]);
    await page.clock.runFor(1199);
    await settle(page);
    assert.equal((await calls(page, "hide_agent_log_window")).length, 0);
    await page.clock.runFor(2);
    await settle(page);
    assert.equal((await calls(page, "hide_agent_log_window")).length, 1);
    assert.deepEqual(await lines(page), []);

    await agent(page, { type: "task_start", task: "again" });
    await agent(page, { type: "status_change", status: "cancelled" });
    await page.clock.runFor(500);
    await agent(page, { type: "status_change", status: "thinking" });
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal((await calls(page, "hide_agent_log_window")).length, 1, "a thinking status keeps the panel");
    assert.deepEqual(await lines(page), ["▶ again", "■ Cancelled"]);
    await page.close();
  });

  it("clears and hides from the close button", async () => {
    const { page } = await panel();
    await agent(page, { type: "task_start", task: "t" });
    await agent(page, { type: "status_change", status: "cancelled" });
    await page.getByTestId("agent-log-close").click();
    await settle(page);
    assert.deepEqual(await lines(page), []);
    assert.equal((await calls(page, "hide_agent_log_window")).length, 1);
    await page.clock.runFor(2000);
    await settle(page);
    assert.equal((await calls(page, "hide_agent_log_window")).length, 1, "the delayed close was cancelled");
    await page.close();
  });
});
