// Start at sign-in; loaded on demand by the pages that show it.
import { invoke } from "../runtime/ipc";

export const isEnabled = () => invoke<boolean>("plugin:autostart|is_enabled");
export const enable = () => invoke<null>("plugin:autostart|enable");
export const disable = () => invoke<null>("plugin:autostart|disable");
