// Test-only page with the shared controls; built by the browser tests, never embedded.
import { useState } from "react";
import { ConfirmDialog, SaveStatusPill, Select, Toast, Toggle, type SaveStatus, type SelectItem } from "../src/controls";
import { startPage } from "../src/runtime/page";

const many: SelectItem[] = [
  { value: "none", label: "No proxy" },
  {
    label: "Proxies",
    options: [
      { value: "http", label: "HTTP proxy", badge: "new" },
      { value: "socks", label: "SOCKS5 proxy" },
      { value: "off", label: "Disabled entry", disabled: true },
    ],
  },
  ...Array.from({ length: 9 }, (_, i) => ({ value: `m${i + 1}`, label: `Model ${i + 1}` })),
];
const few: SelectItem[] = [
  { value: "a", label: "Alpha" },
  { value: "b", label: "Beta", disabled: true },
  { value: "c", label: "Gamma", shortLabel: "G" },
];

function Harness() {
  const [first, setFirst] = useState<string | null>(null);
  const [second, setSecond] = useState("a");
  const [toggle, setToggle] = useState(false);
  const [confirm, setConfirm] = useState<string>("closed");
  const [save, setSave] = useState<SaveStatus>("idle");
  const [toast, setToast] = useState<string | null>(null);
  return (
    <div style={{ padding: 16, display: "flex", flexDirection: "column", gap: 16 }}>
      <Select testId="many" value={first} options={many} onChange={setFirst} searchable />
      <output data-testid="many-value">{first ?? ""}</output>
      <Select testId="few" value={second} options={few} onChange={setSecond} searchable />
      <output data-testid="few-value">{second}</output>
      <Toggle testId="toggle" checked={toggle} onChange={setToggle} aria-label="toggle" />
      <output data-testid="toggle-value">{String(toggle)}</output>
      <button type="button" data-testid="open-confirm" onClick={() => setConfirm("open")}>open</button>
      <output data-testid="confirm-value">{confirm}</output>
      <button type="button" data-testid="save-saving" onClick={() => setSave("saving")}>saving</button>
      <button type="button" data-testid="save-saved" onClick={() => setSave("saved")}>saved</button>
      <button type="button" data-testid="save-failed" onClick={() => setSave("failed")}>failed</button>
      <button type="button" data-testid="show-toast" onClick={() => setToast("Download failed")}>toast</button>
      <SaveStatusPill status={save} onHidden={() => setSave("idle")} />
      <Toast message={toast} onClose={() => setToast(null)} />
      <ConfirmDialog open={confirm === "open"} title="Delete?" message="Gone for good." onConfirm={() => setConfirm("confirmed")} onCancel={() => setConfirm("cancelled")} />
    </div>
  );
}

startPage("harness", <Harness />);
