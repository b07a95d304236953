import type { Settings } from "../../../runtime/ThemeProvider";
import type { MemoryNavigation } from "./memoryNav";

export type PageId = "home" | "chat" | "library" | "model" | "dictionary" | "ai" | "settings";
export type SettingsTab = "hotkey" | "recording" | "system" | "lab" | "about";

export interface AudioDevice {
  id: string;
  name: string;
  device_type?: string;
  resolved_device_name?: string | null;
}

export interface UpdateInfo {
  version: string;
  date?: string;
  body?: string;
}

// What the shell hands every page.
export interface PageProps {
  settings: Settings;
  // Replaces the in-memory settings (a function gets the latest tree).
  setSettings(next: Settings | ((current: Settings) => Settings)): void;
  // save_config with the given tree (or the current one) and source.
  save(next?: Settings, source?: string): Promise<void>;
  // The latest in-memory tree, for handlers that outlive a render.
  current(): Settings;
  navigate(page: PageId, section?: SettingsTab): void;
  openSignIn(): void;
  // Switches to the knowledge page and hands it the request.
  openKnowledge(detail: MemoryNavigation): void;
  // A short message in the window's own toast, seen whichever page is shown.
  toast(message: string): void;
  visible: boolean;
}
