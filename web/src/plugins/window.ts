// Commands on the calling window (the shell knows which web view sent them).
import { invoke } from "../runtime/ipc";

export const currentWindow = {
  show: () => invoke<null>("plugin:window|show"),
  hide: () => invoke<null>("plugin:window|hide"),
  close: () => invoke<null>("plugin:window|close"),
  minimize: () => invoke<null>("plugin:window|minimize"),
  maximize: () => invoke<null>("plugin:window|maximize"),
  unmaximize: () => invoke<null>("plugin:window|unmaximize"),
  toggleMaximize: () => invoke<null>("plugin:window|internal_toggle_maximize"),
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized"),
  startDragging: () => invoke<null>("plugin:window|start_dragging"),
  setFocus: () => invoke<null>("plugin:window|set_focus"),
  setPosition: (x: number, y: number) => invoke<null>("plugin:window|set_position", { x, y }),
};
