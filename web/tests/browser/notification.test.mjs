import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, DEFAULT_REPLIES, dispatch, OK, openPausedPage, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const REPLIES = {
  ...DEFAULT_REPLIES,
  "plugin:window|hide": OK,
  hide_notification_window: OK,
  show_main_window: OK,
  open_accessibility_settings: OK,
  open_microphone_settings: OK,
  check_accessibility_permission: { ok: true, value: false },
  get_microphone_permission_status: { ok: true, value: "denied" },
  retry_transcription: OK,
  cancel_recording: OK,
};

const browser = useBrowser();

function notification({ replies = {}, onboarded = true } = {}) {
  return openPausedPage(browser.context, "/notification", {
    replies: { ...REPLIES, ...replies },
    viewport: { width: 420, height: 220 },
    root: "notification-root",
    beforeLoad: (p) =>
      p.addInitScript((done) => {
        if (done) window.localStorage.setItem("hasCompletedOnboarding", "true");
        else window.localStorage.removeItem("hasCompletedOnboarding");
        // The test origin is not a secure one, so it has no clipboard of its
        // own: record what the page writes.
        window.__copied = [];
        Object.defineProperty(navigator, "clipboard", {
          configurable: true,
          value: { writeText: async (text) => void window.__copied.push(text) },
        });
      }, onboarded),
  });
}

const send = async (page, event, payload) => {
  await dispatch(page, event, payload);
  await settle(page);
};

const card = (page) =>
  page.evaluate(() => {
    const root = document.querySelector('[data-testid="notification-root"]');
    const c = root.querySelector(".notification-card");
    if (!c) return { kind: root.dataset.kind || null };
    const ring = c.querySelector(".notification-ring");
    const progress = ring?.querySelector(".notification-ring-progress");
    return {
      kind: root.dataset.kind,
      card: c.dataset.card,
      title: c.querySelector(".notification-title")?.textContent ?? null,
      message: c.querySelector(".notification-message, .notification-task-busy-body")?.textContent ?? null,
      buttons: [...c.querySelectorAll(".notification-button")].map((b) => b.textContent),
      ring: ring
        ? {
            round: Number(ring.dataset.round),
            r: progress.getAttribute("r"),
            dash: progress.getAttribute("stroke-dasharray"),
            duration: getComputedStyle(progress).animationDuration,
          }
        : null,
    };
  });

const hides = async (page) => (await calls(page, "plugin:window|hide")).length;

// Runs the clock to just before and just after the card's auto-close.
async function assertCloses(page, ms, label) {
  await page.clock.runFor(ms - 1);
  await settle(page);
  assert.equal(await hides(page), 0, `${label}: open before ${ms} ms`);
  await page.clock.runFor(2);
  await settle(page);
  assert.equal(await hides(page), 1, `${label}: hidden at ${ms} ms`);
  assert.equal((await card(page)).kind, null, `${label}: reset once hidden`);
}

async function assertStays(page, label) {
  await page.clock.runFor(30_000);
  await settle(page);
  assert.equal(await hides(page), 0, `${label}: stays`);
}

// The back end's texts of a dictation kept while another program holds the
// data folder, and of its arrival in the history.
const HISTORY_WAITING =
  "Your dictation is kept, but it is not in the history yet: another program is using the Dovize data folder. It goes into the history as soon as that program lets go of the folder.";
const HISTORY_SAVED = "The other program let go of the Dovize data folder: everything you dictated meanwhile is in the history now.";

const KINDS = [
  ["show-warning-notification", null, "Recording will end in 1 minute", "Maximum recording time is 5 minutes, 1 minute remaining", [], 5000, "toast"],
  ["show-ended-notification", null, "Recording Session Ended", "Maximum recording time is 5 minutes, recording has automatically ended", [], null, "toast"],
  ["show-microphone-error-notification", "USB Mic", "No speech detected", "We didn't hear anything from your microphone (USB Mic).\nPlease check your microphone.", ["Check Microphone"], null, "compact"],
  ["show-device-error-notification", null, "No Audio Input Device Detected", "Please check if your microphone is connected and working properly", ["Check Microphone"], null, "compact"],
  ["show-sound-server-error-notification", "Failed to query the sound server: No answer from the sound server in time", "No Answer from the Sound Server", "Failed to query the sound server: No answer from the sound server in time\nCheck that the sound server (PulseAudio or PipeWire) is running, then try again.", [], null, "compact"],
  ["show-permission-required-notification", null, "Accessibility Permission Required", "Dovize needs accessibility permission to listen for hotkeys and inject text", ["Open System Settings"], null, "compact"],
  ["show-microphone-permission-required-notification", null, "Microphone Permission Required", "Dovize needs microphone permission to record voice", ["Open System Settings"], null, "compact"],
  ["show-asr-error-notification", "", "Speech Recognition Failed", "Check your network connection, or verify cloud service settings", [], 5000, "compact"],
  ["show-asr-not-configured-notification", null, "Speech Recognition Not Configured", "Go to the Models page to pick a cloud service or download the local model", ["Configure models"], 5000, "notice"],
  // The stub's settings choose no Advanced Model.
  ["show-llm-not-configured-notification", null, "No advanced model configured", "ZI Vavev needs an Advanced Model. Choose one on the Models page.", ["Configure models"], null, "notice"],
  ["show-llm-error-notification", "rate limited", "AI Assistant Failed", "rate limited", [], 5000, "compact"],
  ["show-agent-notify-notification", "Sent the mail", "Done", "Sent the mail", [], 5000, "notice"],
  ["show-agent-notify-warning-notification", "Click send yourself", "Operation Incomplete", "Click send yourself", [], 5000, "notice"],
  ["show-agent-notify-error-notification", "No network", "Operation Failed", "No network", [], 5000, "notice"],
  // A dictation that reached the focused window in no way (the back end's text, whole).
  ["show-agent-notify-warning-notification", "The focused window did not take the text, and it could not be typed either. The text is on the clipboard: paste it by hand. It is also in the history.", "Operation Incomplete", "The focused window did not take the text, and it could not be typed either. The text is on the clipboard: paste it by hand. It is also in the history.", [], 5000, "notice"],
  // A delivered dictation that waits for the history: no "Operation Incomplete", and no countdown.
  ["show-history-waiting-notification", HISTORY_WAITING, "Dictation Kept", HISTORY_WAITING, [], null, "notice"],
  ["show-history-waiting-notification", "", "Dictation Kept", "Your dictation is kept, but it is not in the history yet: another program is using the Dovize data folder.", [], null, "notice"],
  ["show-history-saved-notification", HISTORY_SAVED, "History Up to Date", HISTORY_SAVED, [], 5000, "notice"],
  ["show-task-busy", null, "Still processing your last task", "To cancel it, press Esc or click the button below", ["Cancel task"], 4000, "task-busy"],
];

describe("notification", () => {
  for (const [event, payload, title, message, buttons, closeMs, layout] of KINDS) {
    it(`${event}: its card and ${closeMs ? `closes after ${closeMs} ms` : "stays"}`, async () => {
      const { page, problems } = await notification();
      await send(page, event, payload);
      const shown = await card(page);
      assert.equal(shown.title, title);
      assert.equal(shown.message, message);
      assert.deepEqual(shown.buttons, buttons);
      assert.equal(shown.card, layout);
      if (closeMs) {
        assert.deepEqual(shown.ring, { round: 1, r: "12", dash: "75.4", duration: `${closeMs / 1000}s` });
        await assertCloses(page, closeMs, event);
      } else {
        assert.equal(shown.ring, null);
        await assertStays(page, event);
      }
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  it("restarts the ring with each countdown, and never lets task-busy replace another card", async () => {
    const { page } = await notification();
    await send(page, "show-warning-notification");
    assert.equal((await card(page)).ring.round, 1);
    await page.clock.runFor(3000);
    await send(page, "show-warning-notification");
    assert.equal((await card(page)).ring.round, 2);
    await page.clock.runFor(3000);
    await settle(page);
    assert.equal(await hides(page), 0, "the second countdown runs from its own start");

    await send(page, "show-microphone-error-notification", "Mic");
    await send(page, "show-task-busy");
    assert.equal((await card(page)).kind, "microphone-error");
    await page.close();

    const busy = await notification();
    await send(busy.page, "show-task-busy");
    await busy.page.clock.runFor(3000);
    await send(busy.page, "show-task-busy");
    assert.equal((await card(busy.page)).ring.round, 2);
    await busy.page.clock.runFor(3999);
    await settle(busy.page);
    assert.equal(await hides(busy.page), 0);
    await busy.page.clock.runFor(2);
    await settle(busy.page);
    assert.equal(await hides(busy.page), 1);
    await busy.page.close();
  });

  it("keeps the history-waiting card until the history has the dictations, and tells that in its place only", async () => {
    const { page, problems } = await notification();
    await send(page, "show-history-waiting-notification", HISTORY_WAITING);
    await send(page, "recording-status-changed", "idle");
    await page.clock.runFor(120_000);
    await settle(page);
    assert.equal(await hides(page), 0, "the waiting card stays");
    assert.equal((await card(page)).kind, "history-waiting");
    await send(page, "show-history-saved-notification", HISTORY_SAVED);
    const saved = await card(page);
    assert.equal(saved.kind, "history-saved");
    assert.equal(saved.message, HISTORY_SAVED);
    await assertCloses(page, 5000, "history-saved over the waiting card");
    assert.deepEqual(problems, []);
    await page.close();

    // Another card on show stays: the news does not replace it.
    const other = await notification();
    await send(other.page, "show-microphone-error-notification", "Mic");
    await send(other.page, "show-history-saved-notification", HISTORY_SAVED);
    assert.equal((await card(other.page)).kind, "microphone-error");
    // Once that card is closed (or none was on show), the news shows.
    await other.page.click('[data-testid="notification-close"]');
    await settle(other.page);
    await send(other.page, "show-history-saved-notification", HISTORY_SAVED);
    assert.equal((await card(other.page)).kind, "history-saved");
    await other.page.close();
  });

  it("closes a task-busy card on idle, cancelled and recording, not on processing", async () => {
    for (const [status, closes] of [["idle", true], ["cancelled", true], ["recording", true], ["processing", false]]) {
      const { page } = await notification();
      await send(page, "show-task-busy");
      await send(page, "recording-status-changed", status);
      assert.equal(await hides(page), closes ? 1 : 0, status);
      await page.close();
    }
    const { page } = await notification();
    await send(page, "show-ended-notification");
    await send(page, "recording-status-changed", "idle");
    assert.equal(await hides(page), 0, "other cards stay");
    await page.close();
  });

  it("reads the asr-error payload: JSON, a bare id, nothing, plain text, Chinese", async () => {
    const cases = [
      [JSON.stringify({ recordId: "r1", errorMessage: "Timeout" }), "Timeout", true],
      ["r1", "Check your network connection, or verify cloud service settings", true],
      ["", "Check your network connection, or verify cloud service settings", false],
      ["connection reset by peer", "connection reset by peer", false],
      [JSON.stringify({ recordId: "r2", errorMessage: "网络超时" }), "Check your network connection, or verify cloud service settings", true],
    ];
    for (const [payload, message, retry] of cases) {
      const { page } = await notification();
      await send(page, "show-asr-error-notification", payload);
      const shown = await card(page);
      assert.equal(shown.message, message, payload);
      assert.deepEqual(shown.buttons, retry ? ["Retry"] : [], payload);
      assert.equal(shown.ring === null, retry, `${payload}: countdown only without a record`);
      await page.close();
    }
    const { page } = await notification();
    await send(page, "show-llm-error-notification", "模型调用失败");
    assert.equal((await card(page)).message, "Please check your network connection and API key settings");
    await page.close();
  });

  it("retries the record and learns the outcome from transcription-updated", async () => {
    const { page } = await notification();
    await send(page, "show-asr-error-notification", JSON.stringify({ recordId: "r1", errorMessage: "Timeout" }));
    await screenshot(page, "notification-compact");
    await page.getByTestId("notification-retry").click();
    await settle(page);
    assert.deepEqual(await calls(page, "retry_transcription"), [{ cmd: "retry_transcription", args: { recordId: "r1" } }]);
    assert.equal(await page.getByTestId("notification-retry").textContent(), "Retrying...");
    assert.equal(await page.getByTestId("notification-retry").isDisabled(), true);

    await send(page, "transcription-updated", { id: "other", status: "success", text: "not this one" });
    assert.equal(await page.getByTestId("notification-retry").textContent(), "Retrying...");

    await send(page, "transcription-updated", { id: "r1", status: "error", error_message: "Model unavailable" });
    let shown = await card(page);
    assert.equal(shown.message, "Model unavailable");
    assert.deepEqual(shown.buttons, ["Retry"]);

    await send(page, "transcription-updated", { id: "r1", status: "error" });
    assert.equal((await card(page)).message, "Retry Failed");

    await page.getByTestId("notification-retry").click();
    await send(page, "transcription-updated", { id: "r1", status: "success", text: "Hello there, this is the text." });
    shown = await card(page);
    assert.deepEqual(
      { card: shown.card, title: shown.title, message: shown.message, buttons: shown.buttons },
      { card: "retry-success", title: "Transcription Successful", message: "Hello there, this is the text.", buttons: ["Copy Text"] },
    );
    await screenshot(page, "notification-retry-success");
    await page.getByRole("button", { name: "Copy Text" }).click();
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.__copied), ["Hello there, this is the text."]);
    assert.equal(await hides(page), 1);
    await page.close();
  });

  it("puts a failed retry's text on the card", async () => {
    const { page } = await notification({ replies: { retry_transcription: { ok: false, error: "Audio file missing" } } });
    await send(page, "show-asr-error-notification", "r9");
    await page.getByTestId("notification-retry").click();
    await settle(page);
    await page.clock.runFor(1);
    await settle(page);
    const shown = await card(page);
    assert.equal(shown.message, "Audio file missing");
    assert.deepEqual(shown.buttons, ["Retry"]);
    await page.close();
  });

  it("shows an agent message to its end and falls back to the kind's text", async () => {
    const { page } = await notification();
    const long = "a".repeat(120) + "   \n  " + "b".repeat(79);
    await send(page, "show-agent-notify-notification", long);
    assert.equal((await card(page)).message, `${"a".repeat(120)} ${"b".repeat(79)}`);
    for (const [event, text] of [
      ["show-agent-notify-notification", "Task completed"],
      ["show-agent-notify-warning-notification", "This action needs to be completed manually"],
      ["show-agent-notify-error-notification", "The task could not be completed"],
    ]) {
      await send(page, event, "  \n\t ");
      assert.equal((await card(page)).message, text, event);
    }
    await send(page, "show-agent-notify-notification", "Sent the mail");
    await screenshot(page, "notification-notice");
    await page.close();
  });

  // The window is as tall as the back end makes it for the text (254
  // logical pixels for this one); a longer text than any window scrolls.
  it("never cuts a notice: the typed-after-paste warning whole, a longer text scrolling", async () => {
    const typed =
      "The window did not paste the text, so it was typed instead. The paste key went to the window first and may have done something there (in some editors it moves the cursor): check where the text landed. Later texts into this kind of window are typed without the paste key.";
    const { page } = await notification();
    await page.setViewportSize({ width: 420, height: 254 });
    await send(page, "show-agent-notify-warning-notification", typed);
    assert.equal((await card(page)).message, typed);
    const fit = () =>
      page.evaluate(() => {
        for (const a of document.getAnimations()) a.finish();  // the card's slide-in
        const m = document.querySelector(".notification-message");
        const r = m.getBoundingClientRect();
        const c = document.querySelector(".notification-card").getBoundingClientRect();
        return { top: c.top, bottom: r.bottom, height: window.innerHeight, hidden: m.scrollHeight - m.clientHeight };
      });
    const whole = await fit();
    assert.ok(whole.top >= 0 && whole.bottom <= whole.height, JSON.stringify(whole));
    assert.ok(whole.hidden <= 1, JSON.stringify(whole));
    await screenshot(page, "notification-typed-after-paste");
    await page.setViewportSize({ width: 420, height: 220 });
    await send(page, "show-agent-notify-warning-notification", `${typed} ${typed} ${typed}`);
    const scrolled = await fit();
    assert.ok(scrolled.top >= 0 && scrolled.bottom <= scrolled.height, JSON.stringify(scrolled));
    assert.ok(scrolled.hidden > 0, JSON.stringify(scrolled));
    await page.close();
  });

  it("names what the Advanced Model lacks on the not-configured card", async () => {
    const KEY = ["LLM Not Configured", "ZI Vavev requires an LLM provider. Please configure an API key."];
    const NO_MODEL = ["No advanced model configured", "ZI Vavev needs an Advanced Model. Choose one on the Models page."];
    const OFF = ["LLM Not Configured", "The Advanced Model's provider is turned off. Turn it on on the Models page."];
    const assistant = (provider, providers = {}) => ({ ok: true, value: { ai: { input_assistant: { provider, model: "m" }, providers } } });
    const cases = [
      ["no provider", assistant(""), NO_MODEL],
      ["none", assistant("none"), NO_MODEL],
      ["the maker's key service", assistant("darovorurevu", { darovorurevu: { api_key: "k" } }), NO_MODEL],
      ["a key missing", assistant("deepseek"), KEY],
      ["a blank key", assistant("deepseek", { deepseek: { api_key: "  " } }), KEY],
      ["a provider switched off", assistant("deepseek", { deepseek: { api_key: "k", enabled: false } }), OFF],
      ["Ollama never switched on", assistant("ollama"), OFF],
      ["nothing the page can tell", assistant("deepseek", { deepseek: { api_key: "k" } }), KEY],
      ["unreadable settings", { ok: false, error: "no config" }, KEY],
    ];
    for (const [name, reply, [title, message]] of cases) {
      const { page } = await notification({ replies: { get_config: reply } });
      await send(page, "show-llm-not-configured-notification");
      const shown = await card(page);
      assert.deepEqual([shown.title, shown.message, shown.card], [title, message, "notice"], name);
      if (name === "a key missing") await screenshot(page, "notification-llm-key-missing");
      await page.close();
    }
    // A card shown while the settings are read is not replaced by the late answer.
    const { page } = await notification({ replies: { get_config: "pending" } });
    await send(page, "show-llm-not-configured-notification");
    assert.equal((await card(page)).kind, null);
    await send(page, "show-ended-notification");
    assert.equal((await card(page)).kind, "ended");
    await page.close();
  });

  it("shows the short-press hint before onboarding, with the hotkey's names", async () => {
    const cases = [
      [{ unified_hotkey: { keys: ["RAlt", "LShift"] } }, "Right Alt + Left Shift"],
      [{ unified_hotkey: { keys: [] } }, "Right Alt"],
      [{}, "Right Alt"],
      [{ unified_hotkey: { keys: ["LWin", "Space"] } }, "Left Super + Space"],
    ];
    for (const [config, keyName] of cases) {
      const { page } = await notification({ onboarded: false, replies: { get_config: { ok: true, value: config } } });
      await send(page, "show-llm-not-configured-notification");
      const shown = await card(page);
      assert.equal(shown.title, "Tap to start AI Dictation");
      assert.equal(shown.message, `Tap ${keyName} to start AI Dictation, press again to finish, and text will be inserted instantly.`);
      assert.equal(shown.card, "toast");
      if (keyName === "Right Alt + Left Shift") {
        await screenshot(page, "notification-standard");
        await assertCloses(page, 5000, "hint");
      }
      await page.close();
    }
    const failing = await notification({ onboarded: false, replies: { get_config: { ok: false, error: "no config" } } });
    await send(failing.page, "show-llm-not-configured-notification");
    assert.match((await card(failing.page)).message, /^Tap Right Alt to start/);
    await failing.page.close();
  });

  it("polls the microphone permission every second until it is authorised", async () => {
    const { page } = await notification();
    await send(page, "show-microphone-permission-required-notification");
    assert.equal((await calls(page, "open_microphone_settings")).length, 1, "denied opens the settings");
    const polls = async () => (await calls(page, "get_microphone_permission_status")).length;
    assert.equal(await polls(), 2, "the first answer and the first check");
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal(await polls(), 3);
    await page.clock.runFor(1000);
    await settle(page);
    assert.equal(await polls(), 4);
    await setReply(page, "get_microphone_permission_status", { ok: true, value: "authorized" });
    await page.clock.runFor(1000);
    await settle(page);
    const seen = (await calls(page)).filter((c) => c.cmd === "hide_notification_window" || (c.cmd === "plugin:event|emit" && c.args.event === "microphone-permission-granted"));
    assert.deepEqual(seen.map((c) => c.cmd), ["plugin:event|emit", "hide_notification_window"]);
    assert.equal((await card(page)).kind, null);
    await page.clock.runFor(5000);
    await settle(page);
    assert.equal(await polls(), 5, "polling stopped");
    await page.close();
  });

  it("checks the microphone: main window, then the settings page, then closes", async () => {
    const { page } = await notification();
    await send(page, "show-microphone-error-notification", "USB Mic");
    await page.getByRole("button", { name: "Check Microphone" }).click();
    await settle(page);
    const seen = (await calls(page)).map((c) => (c.cmd === "plugin:event|emit" ? [c.cmd, c.args] : [c.cmd]));
    assert.deepEqual(seen, [["show_main_window"], ["plugin:event|emit", { event: "navigate-to-page", payload: { page: "settings", section: "recording" } }], ["plugin:window|hide"]]);
    await page.close();

    const models = await notification();
    await send(models.page, "show-asr-not-configured-notification");
    await models.page.getByRole("button", { name: "Configure models" }).click();
    await settle(models.page);
    const emitted = (await calls(models.page, "plugin:event|emit")).map((c) => c.args);
    assert.deepEqual(emitted, [{ event: "navigate-to-page", payload: "model" }]);
    assert.equal(await hides(models.page), 1);
    await models.page.close();
  });

  it("cancels the busy task and closes; keeps a card whose hiding fails", async () => {
    const { page } = await notification();
    await send(page, "show-task-busy");
    await screenshot(page, "notification-task-busy");
    await page.getByRole("button", { name: "Cancel task" }).click();
    await settle(page);
    assert.deepEqual((await calls(page)).map((c) => c.cmd), ["cancel_recording", "plugin:window|hide"]);
    await page.close();

    const stuck = await notification({ replies: { "plugin:window|hide": { ok: false, error: "gone" } } });
    await send(stuck.page, "show-ended-notification");
    await stuck.page.getByTestId("notification-close").click();
    await settle(stuck.page);
    assert.equal((await card(stuck.page)).title, "Recording Session Ended");
    await stuck.page.close();
  });
});
