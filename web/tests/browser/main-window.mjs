// The main window's fixtures for its browser tests: a fixed clock, records,
// the start-up replies and the window opened with the first run done.
import { DEFAULT_REPLIES, openPage } from "./support.mjs";

export const NOW = new Date(2026, 2, 10, 15, 0).getTime();
export const sec = (d) => Math.floor(d.getTime() / 1000);

export function record(id, extra = {}) {
  return { id, text: `Text of ${id}`, timestamp: sec(new Date(NOW - 60_000)), status: "success", record_type: "voice_input", duration_ms: 1000, audio_file: `${id}.wav`, ...extra };
}

export const BASE_CONFIG = {
  theme: "light",
  language: "en",
  unified_hotkey: { keys: ["RAlt"], block_keys: true },
  unified_hotkey_mode: "ShortPressRecord",
  ai: { memory_learning: { recall_homepage_visible: true } },
};

export function replies(extra = {}) {
  return {
    ...DEFAULT_REPLIES,
    get_config: { ok: true, value: BASE_CONFIG },
    check_model_status: { ok: true, value: { downloaded: false } },
    list_audio_devices: { ok: true, value: [{ id: "system", name: "Auto", resolved_device_name: "USB Mic" }, { id: "usb-1", name: "USB Mic", device_type: "usb" }] },
    get_transcriptions: { ok: true, value: { records: [] } },
    list_veziz_avovaz_episodes: { ok: true, value: [] },
    set_window_chrome_dim: { ok: true, value: null },
    start_hotkey_recording: { ok: true, value: null },
    stop_hotkey_recording: { ok: true, value: null },
    "plugin:autostart|is_enabled": { ok: true, value: false },
    "plugin:autostart|enable": { ok: false, error: "denied" },
    check_for_update: { ok: true, value: null },
    clear_transcriptions: { ok: true, value: null },
    clear_veziz_avovaz_events: { ok: true, value: null },
    delete_transcription: { ok: true, value: null },
    ...extra,
  };
}

// The main window with the first run done, its clock fixed at NOW.
export async function openMain(context, extra = {}, { onboarded = true, platform } = {}) {
  const opened = await openPage(context, "/", {
    replies: replies(extra),
    platform,
    beforeLoad: async (page) => {
      await page.clock.install({ time: NOW });
      if (onboarded) await page.addInitScript(() => {
        localStorage.setItem("hasCompletedOnboarding", "true");
        localStorage.setItem("hasSeenWhatsNew_v0.7.0", "true");
      });
    },
  });
  await opened.page.clock.runFor(200);
  await opened.page.locator('[data-testid="main-root"][data-state="ready"]').waitFor();
  return opened;
}
