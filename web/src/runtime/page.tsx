import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import "../styles/theme.css";
import { installBridge } from "./ipc";

// Starts one page: installs the bridge the shell talks to, then renders.
export function startPage(name: string, node: ReactNode): void {
  installBridge();
  const element = document.getElementById("root");
  if (!element) throw new Error(`[${name}] missing #root`);
  document.documentElement.dataset["page"] = name;
  createRoot(element).render(<StrictMode>{node}</StrictMode>);
}
