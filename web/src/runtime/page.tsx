import { StrictMode, useEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import "../styles/theme.css";
import { installBridge, pageStarted } from "./ipc";

// Its effect runs after those of everything inside it, so by then the page
// has subscribed to its events.
function Started(props: { children: ReactNode }) {
  useEffect(() => pageStarted(), []);
  return props.children;
}

// Starts one page: installs the bridge the shell talks to, then renders.
export function startPage(name: string, node: ReactNode): void {
  installBridge();
  const element = document.getElementById("root");
  if (!element) throw new Error(`[${name}] missing #root`);
  document.documentElement.dataset["page"] = name;
  createRoot(element).render(
    <StrictMode>
      <Started>{node}</Started>
    </StrictMode>,
  );
}
