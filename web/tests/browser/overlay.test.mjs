import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, DEFAULT_REPLIES, dispatch, OK, openPausedPage, screenshot, setReply, settle, useBrowser } from "./support.mjs";

const REPLIES = {
  ...DEFAULT_REPLIES,
  get_recording_status: { ok: true, value: "idle" },
  start_volume_monitoring: OK,
  stop_volume_monitoring: OK,
  show_notification_window: OK,
  finish_recording: OK,
  undo_cancel_task: OK,
};

const browser = useBrowser();

function overlay(replies = {}) {
  return openPausedPage(browser.context, "/overlay", {
    replies: { ...REPLIES, ...replies },
    viewport: { width: 300, height: 70 },
    root: "overlay-root",
  });
}

const status = async (page, value) => {
  await dispatch(page, "recording-status-changed", value);
  await settle(page);
};
const setFunction = async (page, fn, aiEnabled) => {
  await dispatch(page, "active-function-changed", { function: fn, aiEnabled });
  await settle(page);
};
const volume = async (page, rms) => {
  await dispatch(page, "real-time-volume", { rms_level: rms, peak_level: 0.5 });
  await settle(page);
};
const barsActive = (page) => page.evaluate(() => document.querySelector('[data-testid="overlay-bars"]')?.classList.contains("active") ?? null);
const capsuleText = (page) => page.evaluate(() => document.querySelector('[data-testid="overlay-capsule"]')?.textContent ?? null);

// The stops of the processing fill, read from the custom property.
async function fillStops(page) {
  const value = await page.evaluate(() =>
    document.querySelector('[data-testid="overlay-capsule"]').style.getPropertyValue("--overlay-processing-background"),
  );
  const inner = value.slice(value.indexOf("(") + 1, value.lastIndexOf(")"));
  return inner
    .split(",")
    .slice(1)
    .map((part) => {
      const [color, at] = part.trim().split(/\s+/);
      return [color, Number.parseFloat(at)];
    });
}

function assertFill(stops, expected, tolerance, label) {
  assert.equal(stops.length, 6, label);
  const c = stops[3][1];
  const l = stops[1][1];
  assert.ok(Math.abs(c - expected) <= tolerance, `${label}: progress ${c}, expected about ${expected}`);
  const want = [
    ["#343434", 0],
    ["#343434", Math.max(0, c - 1.2)],
    ["#5a5a5a", l],
    ["#5a5a5a", c],
    ["#000000", c],
    ["#000000", 100],
  ];
  stops.forEach(([color, at], i) => {
    assert.equal(color, want[i][0], `${label}: stop ${i} colour`);
    assert.ok(Math.abs(at - want[i][1]) < 1e-9, `${label}: stop ${i} at ${at}, want ${want[i][1]}`);
  });
}

describe("recording overlay", () => {
  it("asks the status once, draws nothing while idle and lets the pointer through", async () => {
    const { page, problems } = await overlay();
    await page.clock.runFor(1000);
    assert.equal((await calls(page, "get_recording_status")).length, 1);
    assert.equal(await page.locator('[data-testid="overlay-capsule"]').count(), 0);
    const look = await page.evaluate(() => {
      const c = getComputedStyle(document.querySelector('[data-testid="overlay-root"]'));
      return { pointer: c.pointerEvents, opacity: c.opacity, body: document.body.classList.contains("overlay-window"), bg: getComputedStyle(document.body).backgroundColor };
    });
    assert.deepEqual(look, { pointer: "none", opacity: "0", body: true, bg: "rgba(0, 0, 0, 0)" });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it("takes the answer of get_recording_status as the status", async () => {
    const { page } = await overlay({ get_recording_status: { ok: true, value: "recording" } });
    assert.equal(await capsuleText(page), "AI Dictation");
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="overlay-root"]')).pointerEvents), "auto");
    await page.close();
  });

  it("moves the bars above the threshold only, and stops them 400 ms after the last loud level", async () => {
    const { page } = await overlay();
    await status(page, "recording");
    assert.equal(await barsActive(page), false);
    await volume(page, 0.0001);
    assert.equal(await barsActive(page), false, "exactly the threshold");
    await volume(page, 0.00011);
    assert.equal(await barsActive(page), true, "just above");
    for (let i = 0; i < 10; i++) {
      await page.clock.runFor(100);
      await volume(page, 0.2);
      assert.equal(await barsActive(page), true, `loud event ${i}`);
    }
    // Quiet levels do not extend the hold.
    await page.clock.runFor(200);
    await volume(page, 0.00005);
    await page.clock.runFor(199);
    await settle(page);
    assert.equal(await barsActive(page), true);
    await page.clock.runFor(2);
    await settle(page);
    assert.equal(await barsActive(page), false);
    await page.close();
  });

  it("ignores levels outside recording and ends the hold when the status changes", async () => {
    const { page } = await overlay();
    await volume(page, 0.5);
    await status(page, "recording");
    await volume(page, 0.5);
    assert.equal(await barsActive(page), true);
    await status(page, "processing");
    await status(page, "recording");
    assert.equal(await barsActive(page), false, "a new recording starts quiet");
    await page.close();
  });

  it("eases the processing fill and hands it to the style sheet", async () => {
    const { page } = await overlay();
    await status(page, "processing");
    const points = [
      [1500, 78.75, 0.4],
      [1500, 90, 0.01],
      [2000, 91, 0.01],
      [15000, 95, 0],
    ];
    for (const [step, expected, tolerance] of points) {
      await page.clock.runFor(step);
      await settle(page);
      assertFill(await fillStops(page), expected, tolerance, `at ${expected}`);
    }
    const painted = await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="overlay-capsule"]'), "::before").backgroundImage);
    assert.match(painted, /^linear-gradient/);
    await page.close();
  });

  it("resets the fill when processing ends and starts it again from zero", async () => {
    const { page } = await overlay();
    await status(page, "processing");
    await page.clock.runFor(2000);
    await status(page, "recording");
    const style = await page.evaluate(() => document.querySelector('[data-testid="overlay-capsule"]').style.getPropertyValue("--overlay-processing-background"));
    assert.equal(style, "");
    await status(page, "processing");
    await settle(page);
    assertFill(await fillStops(page), 0, 0, "restart");
    await page.clock.runFor(100);
    await settle(page);
    const stops = await fillStops(page);
    assert.ok(stops[3][1] > 0 && stops[3][1] < 10, `fresh ease: ${stops[3][1]}`);
    await page.close();
  });

  it("starts the level monitor once per recording, stops it on leaving, and retries a failed start", async () => {
    const { page } = await overlay({ start_volume_monitoring: { ok: false, error: "device busy" } });
    await status(page, "recording");
    await status(page, "processing");
    assert.equal((await calls(page, "stop_volume_monitoring")).length, 0, "a failed start is not stopped");
    await setReply(page, "start_volume_monitoring", { ok: true, value: null });
    await status(page, "recording");
    await status(page, "recording");
    const starts = await calls(page, "start_volume_monitoring");
    assert.deepEqual(starts, [
      { cmd: "start_volume_monitoring", args: { deviceId: "default" } },
      { cmd: "start_volume_monitoring", args: { deviceId: "default" } },
    ]);
    await status(page, "processing");
    await status(page, "idle");
    assert.equal((await calls(page, "stop_volume_monitoring")).length, 1);
    await page.close();
  });

  it("asks for the warning notice, and for the ended notice before finishing", async () => {
    const { page } = await overlay();
    await dispatch(page, "recording-warning", null);
    await dispatch(page, "recording-limit-reached", null);
    await settle(page);
    const seen = (await calls(page)).filter((c) => c.cmd === "show_notification_window" || c.cmd === "finish_recording");
    assert.deepEqual(seen, [
      { cmd: "show_notification_window", args: { notificationType: "warning" } },
      { cmd: "show_notification_window", args: { notificationType: "ended" } },
      { cmd: "finish_recording", args: {} },
    ]);
    await page.close();

    const failing = await overlay({ show_notification_window: { ok: false, error: "no window" } });
    await dispatch(failing.page, "recording-limit-reached", null);
    await settle(failing.page);
    assert.equal((await calls(failing.page, "show_notification_window")).length, 1);
    assert.equal((await calls(failing.page, "finish_recording")).length, 0);
    await failing.page.close();
  });

  it("frames the assistant in every status and names the processing step", async () => {
    const { page } = await overlay();
    const frame = () => page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="overlay-frame"]')).backgroundImage);
    await setFunction(page, "assistant", false);
    for (const s of ["recording", "processing", "cancelled"]) {
      await status(page, s);
      assert.match(await frame(), /linear-gradient\(135deg, rgb\(250, 204, 21\), rgb\(168, 85, 247\), rgb\(6, 182, 212\)\)/, s);
      if (s === "recording") assert.equal(await capsuleText(page), "ZI Vavev");
      if (s === "processing") assert.equal(await capsuleText(page), "Thinking");
    }
    await setFunction(page, "input", true);
    await status(page, "processing");
    assert.equal(await frame(), "none");
    assert.equal(await capsuleText(page), "Thinking");
    await setFunction(page, "input", false);
    assert.equal(await capsuleText(page), "Transcribing");
    // The frame's colour eases in over 0.3 s of real time.
    await page.waitForTimeout(400);
    const look = await page.evaluate(() => {
      const f = getComputedStyle(document.querySelector('[data-testid="overlay-frame"]'));
      const c = document.querySelector('[data-testid="overlay-capsule"]');
      return { frame: f.backgroundColor, padding: f.paddingTop, width: c.offsetWidth, height: c.offsetHeight };
    });
    assert.deepEqual(look, { frame: "rgb(31, 31, 31)", padding: "1px", width: 144, height: 40 });
    await page.close();
  });

  it("offers the undo after a cancel with its three-second bar", async () => {
    const { page } = await overlay();
    await status(page, "cancelled");
    assert.equal(await page.locator(".overlay-label").textContent(), "Cancel");
    const bar = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector(".overlay-countdown-bar"));
      return { name: s.animationName, duration: s.animationDuration, timing: s.animationTimingFunction, fill: s.animationFillMode };
    });
    assert.deepEqual(bar, { name: "overlay-countdown", duration: "3s", timing: "linear", fill: "forwards" });
    await page.locator(".overlay-undo").click();
    await settle(page);
    assert.deepEqual(await calls(page, "undo_cancel_task"), [{ cmd: "undo_cancel_task", args: {} }]);
    assert.equal(await page.locator(".overlay-undo").textContent(), "Undo", "the page waits for the status");
    await page.close();
  });

  it("draws each visible state", async () => {
    const { page } = await overlay();
    const shots = [
      ["input", "recording", "overlay-recording-input"],
      ["assistant", "recording", "overlay-recording-assistant"],
      ["input", "processing", "overlay-processing"],
      ["input", "cancelled", "overlay-cancelled"],
    ];
    for (const [fn, s, name] of shots) {
      await setFunction(page, fn, false);
      await status(page, "idle");
      await status(page, s);
      if (s === "recording") await volume(page, 0.3);
      await page.clock.runFor(s === "processing" ? 1500 : 300);
      await settle(page);
      // The capsule's entrance runs on real time.
      await page.waitForTimeout(350);
      await screenshot(page, name);
    }
    await page.close();
  });

  it("keeps its memory flat over a thousand status cycles (reported)", async () => {
    const { page } = await overlay();
    const session = await page.context().newCDPSession(page);
    const heap = async () => {
      await session.send("HeapProfiler.collectGarbage");
      return (await session.send("Runtime.getHeapUsage")).usedSize;
    };
    // Each cycle lets React render every status before the next one.
    const cycle = (n) =>
      page.evaluate(async (count) => {
        const turn = () => new Promise((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(null);
          channel.port2.postMessage(0);
        });
        const d = window.__DOVIZE__.dispatch;
        for (let i = 0; i < count; i++) {
          d("recording-status-changed", "recording");
          await turn();
          d("real-time-volume", { rms_level: 0.3 });
          await turn();
          d("recording-status-changed", "processing");
          await turn();
          d("recording-status-changed", "idle");
          await turn();
        }
        // The stub's own call log is not the page's memory.
        window.__stubCalls.length = 0;
      }, n);
    // The first thousand warm the page up (compiled code, React's pools);
    // the next thousand show whether it keeps anything per cycle.
    await cycle(1000);
    const first = await heap();
    await cycle(1000);
    const last = await heap();
    console.log(`overlay heap after 1000 cycles: ${first} bytes, after 2000: ${last} bytes (${(((last - first) / first) * 100).toFixed(1)} %)`);
    await page.close();
  });
});
