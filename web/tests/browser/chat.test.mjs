// The chat page against the stub: streaming, usage, links, the composer,
// tool progress, the model chooser and what a hostile reply can do.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, openMainAt, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const browser = useBrowser({ viewport: { width: 1200, height: 800 } });

const CONFIG = {
  auth: { user: { id: "u1", displayName: "Ada" } },
  ai: {
    chat: { provider: "dovize_member", model: "dovize-advanced" },
    providers: { local_codex: { enabled: true, model: "gpt-5.5:medium" } },
  },
};
const text = (t) => ({ type: "text", text: t });
const SESSION = {
  messages: [
    { id: "u1", role: "user", content: [text("Summarise my notes")] },
    { id: "a1", role: "assistant", content: [text("Looking"), { type: "tool_use", id: "t1", name: "read_file" }], provider: "dovize_member", model: "dovize-advanced", usage: { input: 1200, output: 30 } },
    { id: "a2", role: "assistant", content: [{ type: "tool_use", id: "t2", name: "list_files" }], usage: { input: 800, output: 20, cache_read: 100 } },
    {
      id: "a3", role: "assistant", provider: "dovize_member", model: "dovize-advanced", usage: { input: 1000, output: 450, elapsed_ms: 125000 },
      content: [text("See [the notes](notes.md), [deep](memory/knowledge/a.md), [docs](docs/a.md) and [site](https://x).\n\n```python\nprint('hi')\n```")],
    },
  ],
};

async function openChat(extra = {}, config = CONFIG) {
  const opened = await openMainAt(browser.context, "chat", {
    config,
    replies: {
      load_chat_session: { ok: true, value: SESSION },
      send_chat_message: { ok: true, value: null },
      stop_chat_message: { ok: true, value: null },
      "plugin:opener|open_url": { ok: true, value: null },
      get_note: { ok: true, value: { meta: { id: "notes.md", title: "Notes", description: "My notes" }, content: "# Notes\n\nbody", revision: "r1" } },
      ...extra,
    },
  });
  await opened.page.getByTestId("chat-page").waitFor();
  await opened.page.locator('[data-testid="chat-assistant"] .markdown-body').first().waitFor();
  await settle(opened.page);
  return opened;
}
// The preview's reads (the knowledge page reads its own two slots too).
const previewReads = async (page) => (await calls(page, "get_note")).map((c) => c.args).filter((a) => a.id !== "style" && a.id !== "dictionary");
const chatEvent = (page, payload) => dispatch(page, "chat-event", payload);
const frame = async (page) => {
  await page.clock.runFor(20);
  await settle(page);
};

describe("conversation", () => {
  it("streams only the latest delta, sums a reply's usage once and shows progress", async () => {
    const { page, problems } = await openChat();
    const usage = page.getByTestId("chat-usage");
    assert.equal(await usage.count(), 1);
    assert.equal(await usage.textContent(), "Model Dovize ProInput 3.0KOutput 500Cache 100Time 2m5s");
    assert.ok(await page.locator(".hljs-built_in, .hljs-string").count() > 0, "code is highlighted");

    await page.getByTestId("chat-input").fill("Go on");
    await page.getByTestId("chat-send").click();
    await settle(page);
    await page.getByTestId("chat-thinking").waitFor();
    await chatEvent(page, { type: "assistant_delta", text: "First part" });
    await chatEvent(page, { type: "assistant_delta", text: "Second whole text" });
    await frame(page);
    assert.equal(await page.getByTestId("chat-streaming").textContent(), "Second whole text");
    await page.getByTestId("chat-continuing").waitFor();
    await chatEvent(page, { type: "plan_update", steps: [{ step: "Read notes", status: "completed" }, { step: "Write summary", status: "in_progress" }], explanation: "Two steps" });
    await chatEvent(page, { type: "tool_call_start", tool_call_id: "c9", tool: "read_file", arguments: {} });
    await chatEvent(page, { type: "tool_activity", id: "c9", tool: "read_file", title: "notes.md" });
    await settle(page);
    assert.equal(await page.getByTestId("chat-activity").textContent(), "Reading notes.md");
    await screenshot(page, "chat-streaming");

    // Page time moves only when the test moves it (the clock is the
    // context's: it runs again before the page closes).
    await page.clock.pauseAt(new Date(2026, 2, 10, 12, 1));
    await chatEvent(page, { type: "tool_result", tool_call_id: "c9", success: true, summary: "Read 2 lines" });
    await settle(page);
    assert.equal(await page.getByTestId("chat-activity").getAttribute("data-status"), "success");
    assert.equal(await page.getByTestId("chat-streaming").count(), 0, "a tool result clears the streaming text");
    await page.clock.runFor(850);
    await settle(page);
    assert.equal(await page.getByTestId("chat-activity").count(), 1, "still shown before 900 ms");
    await page.clock.runFor(60);
    await settle(page);
    assert.equal(await page.getByTestId("chat-activity").count(), 0);

    await chatEvent(page, { type: "done" });
    await settle(page);
    assert.equal(await page.getByTestId("chat-send").count(), 1, "busy ends with done");
    assert.ok((await calls(page, "load_chat_session")).length >= 3, "reloaded after the result and the end");
    assert.deepEqual(problems, []);
    await page.clock.resume();
    await page.close();
  });

  it("shows agent tool results with their duration and errors with their text", async () => {
    const { page } = await openChat();
    const agent = (payload) => dispatch(page, "agent-event", { profile: "assistant_chat", ...payload });
    await agent({ type: "tool_activity", id: "x1", tool: "shell", title: "ls" });
    await agent({ type: "tool_result", id: "x1", duration_ms: 2340, preview: "  a.txt b.txt  " });
    await settle(page);
    assert.equal(await page.locator(".chat-activity-summary").textContent(), "Done · 2.3s · a.txt b.txt");
    await dispatch(page, "agent-event", { profile: "voice_assistant", type: "tool_activity", id: "o", tool: "shell", title: "other" });
    await agent({ type: "tool_error", id: "x2", error: "" });
    await settle(page);
    assert.equal(await page.getByTestId("chat-activity").getAttribute("data-status"), "error");
    assert.equal(await page.locator(".chat-activity-summary").textContent(), "Failed");
    await page.close();
  });

  it("sends on Enter only, breaks lines with Shift+Enter and stops while busy", async () => {
    const { page } = await openChat();
    const input = page.getByTestId("chat-input");
    await input.fill("line one");
    await input.press("Shift+Enter");
    await input.pressSequentially("line two");
    assert.equal(await input.inputValue(), "line one\nline two");
    await input.evaluate((el) => el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, isComposing: true })));
    await settle(page);
    assert.equal((await calls(page, "send_chat_message")).length, 0, "Enter while composing does nothing");
    await input.press("Enter");
    await settle(page);
    const sent = await calls(page, "send_chat_message");
    assert.deepEqual(sent.map((c) => c.args), [{ text: "line one\nline two", attachments: [], chatProvider: "dovize_member", chatModel: "dovize-advanced", chatReasoningEffort: null, chatServiceTier: null }]);
    assert.equal(await input.isDisabled(), true);
    await page.getByTestId("chat-stop").click();
    await settle(page);
    assert.equal((await calls(page, "stop_chat_message")).length, 1);
    await chatEvent(page, { type: "error", message: "Model overloaded" });
    await settle(page);
    assert.equal(await page.getByTestId("chat-turn-error").textContent(), "Model overloaded");
    await page.close();
  });

  it("shows a failed send and keeps nothing busy", async () => {
    const { page } = await openChat({ send_chat_message: { ok: false, error: "" } });
    await page.getByTestId("chat-input").fill("hi");
    await page.getByTestId("chat-send").click();
    await settle(page);
    assert.equal(await page.getByTestId("chat-turn-error").textContent(), "Send failed");
    assert.equal(await page.getByTestId("chat-send").count(), 1);
    await page.close();
  });
});

describe("composer attachments", () => {
  it("takes a pasted screenshot as an attachment, pastes text normally and sends an image alone without a text block", async () => {
    const { page } = await openChat();
    const input = page.getByTestId("chat-input");
    await input.focus();
    await input.evaluate((el) => {
      const data = new DataTransfer();
      data.setData("text/plain", "pasted words");
      const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
      el.dispatchEvent(event);
      window.__textPasteDefaultPrevented = event.defaultPrevented;
    });
    assert.equal(await page.evaluate(() => window.__textPasteDefaultPrevented), false, "a text paste is left to the browser");
    await input.evaluate((el) => {
      const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([png], "shot.png", { type: "image/png" }));
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await page.getByTestId("chat-attachment").waitFor();
    await settle(page);
    await page.getByTestId("chat-send").click();
    await settle(page);
    const [sent] = await calls(page, "send_chat_message");
    assert.equal(sent.args.text, "");
    assert.equal(sent.args.attachments.length, 1);
    assert.equal(sent.args.attachments[0].media_type, "image/png");
    assert.match(sent.args.attachments[0].data_base64, /^iVBORw0KGgo/);
    const bubble = page.getByTestId("chat-user").last();
    assert.equal(await bubble.locator(".chat-user-text").count(), 0, "no text block");
    assert.equal(await bubble.locator("img.chat-image").count(), 1);
    await page.close();
  });
});

describe("links", () => {
  it("opens note links in the preview, web links in the browser and ignores other paths", async () => {
    const { page } = await openChat();
    const reply = page.getByTestId("chat-assistant").last();
    await reply.getByText("the notes").click();
    await page.getByTestId("knowledge-preview").waitFor();
    await settle(page);
    assert.deepEqual(await previewReads(page), [{ id: "notes.md" }]);
    assert.match(await page.getByTestId("knowledge-preview").textContent(), /Knowledge fileNotes.*My notes/);
    await screenshot(page, "chat-knowledge-preview");
    await page.keyboard.press("Escape");
    await settle(page);
    await setReply(page, "get_note", { ok: true, value: { meta: { id: "memory/knowledge/a.md", title: "" }, content: "" } });
    await reply.getByText("deep").click();
    await settle(page);
    assert.match(await page.getByTestId("knowledge-preview").textContent(), /Knowledge filedeep.*\(Empty\)/, "the link text stands in for a missing title");
    assert.deepEqual((await previewReads(page)).at(-1), { id: "memory/knowledge/a.md" });
    await page.getByTestId("preview-open-editor").click();
    await settle(page);
    assert.equal(await page.getByTestId("knowledge-preview").count(), 0);
    await page.getByTestId("nav-chat").click();
    await settle(page);
    await reply.getByText("docs").click();
    await settle(page);
    assert.equal((await previewReads(page)).length, 2, "docs/a.md is not a note");
    assert.equal(await page.getByTestId("knowledge-preview").count(), 0);
    await reply.getByText("site").click();
    await settle(page);
    assert.deepEqual((await calls(page, "plugin:opener|open_url")).map((c) => c.args), [{ url: "https://x" }]);
    await page.close();
  });

  it("runs nothing, fetches nothing and shows HTML of a hostile reply as text", async () => {
    const hostile = "<script>window.__ran = 1</script>\n\nText <img src=x onerror=\"window.__ran = 2\"> inline\n\n[click](javascript:window.__ran=3) ![leak](https://example.invalid/p.png?q=secret)";
    const session = { messages: [{ id: "u", role: "user", content: [text("hi")] }, { id: "a", role: "assistant", content: [text(hostile)], usage: { input: 1, output: 1 } }] };
    const requests = [];
    const { page, problems } = await openChat({ load_chat_session: { ok: true, value: session } });
    page.on("request", (r) => requests.push(r.url()));
    const reply = page.getByTestId("chat-assistant").last();
    await reply.locator(".markdown-body").waitFor();
    await settle(page);
    const shown = await reply.locator(".markdown-body").textContent();
    assert.match(shown, /<script>window.__ran = 1<\/script>/);
    assert.match(shown, /<img src=x onerror=/);
    assert.equal(await reply.locator("script, img, iframe").count(), 0);
    const link = reply.getByText("click");
    assert.equal(await link.getAttribute("href"), null);
    await link.click();
    await reply.getByText("leak").click({ modifiers: [] });
    await settle(page);
    assert.equal(await page.evaluate(() => window.__ran ?? null), null);
    assert.deepEqual(requests.filter((u) => u.includes("example.invalid")), []);
    // The remote picture is a link through the system browser, not a load.
    assert.deepEqual((await calls(page, "plugin:opener|open_url")).map((c) => c.args.url), ["https://example.invalid/p.png?q=secret"]);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe("model chooser", () => {
  it("writes the coding-agent option with its effort and tier", async () => {
    const { page } = await openChat();
    await page.getByTestId("chat-model-trigger").click();
    await screenshot(page, "chat-model-menu");
    await page.getByTestId("chat-model-local_codex:gpt-5.6-sol").click();
    await settle(page);
    const saved = (await calls(page, "save_config")).at(-1).args;
    assert.deepEqual(saved.config.ai.chat, { provider: "local_codex", model: "gpt-5.6-sol", reasoning_effort: "medium", service_tier: "priority" });
    assert.equal(saved.source, "chat.model_select");
    await page.close();
  });

  it("disables sending when the stored choice is not offered", async () => {
    const { page } = await openChat({}, { ai: { chat: { provider: "openai", model: "gpt-x" } } });
    assert.equal(await page.getByTestId("chat-model-trigger").textContent(), "Not configured");
    await page.getByTestId("chat-input").fill("hi");
    assert.equal(await page.getByTestId("chat-send").isDisabled(), true);
    // The reason stands beside the composer and on the disabled button.
    assert.equal(await page.getByTestId("chat-model-hint").locator("span").textContent(), "This chat model is unavailable. Choose another model.");
    assert.equal(await page.getByTestId("chat-send").getAttribute("title"), "This chat model is unavailable. Choose another model.");
    await page.getByTestId("chat-model-trigger").click();
    assert.equal(await page.getByTestId("chat-model-menu").textContent(), "This chat model is unavailable. Choose another model.");
    await page.close();
  });

  it("says why Send is off when no chat model is configured and leads to the Models page", async () => {
    const { page } = await openChat({}, { ai: {} });
    await page.getByTestId("chat-input").fill("hi");
    assert.equal(await page.getByTestId("chat-send").isDisabled(), true);
    const hint = page.getByTestId("chat-model-hint");
    assert.equal(await hint.locator("span").textContent(), "No chat model configured. Set one up to send messages.");
    await screenshot(page, "chat-no-model-hint");
    await page.getByTestId("chat-model-setup").click();
    await page.getByTestId("models-page").waitFor();
    // With a model the hint is gone.
    await page.close();
    const ready = await openChat();
    assert.equal(await ready.page.getByTestId("chat-model-hint").count(), 0);
    assert.equal(await ready.page.getByTestId("chat-send").getAttribute("title"), null);
    await ready.page.close();
  });
});

describe("fixed texts of the back end", () => {
  it("shows a failed reply, a turn error and a tool summary in the interface language", async () => {
    const failed = { id: "a9", role: "assistant", content: [], error: "AI 调用失败，请稍后再试" };
    const { page } = await openChat({ load_chat_session: { ok: true, value: { messages: [...SESSION.messages, failed] } } });
    assert.equal(await page.getByTestId("chat-message-error").last().textContent(), "The AI call failed. Please try again later.");
    await page.getByTestId("chat-input").fill("hi");
    await page.getByTestId("chat-send").click();
    await settle(page);
    await chatEvent(page, { type: "error", message: "达到最大轮次（30），请重新开始对话" });
    await settle(page);
    assert.equal(await page.getByTestId("chat-turn-error").textContent(), "Reached the limit of 30 rounds. Please start a new conversation.");
    await screenshot(page, "chat-fixed-texts");
    // A send the back end refuses with one of its fixed texts.
    await setReply(page, "send_chat_message", { ok: false, error: "请求超时，请检查网络或稍后再试" });
    await page.getByTestId("chat-input").fill("again");
    await page.getByTestId("chat-send").click();
    await settle(page);
    assert.equal(await page.getByTestId("chat-turn-error").textContent(), "The request timed out. Check your network or try again later.");
    await page.close();
  });
});
