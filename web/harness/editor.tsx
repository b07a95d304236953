// Test-only page with the note editor; built by the browser tests, never embedded.
import { useState } from "react";
import { MarkdownField } from "../src/pages/main/editor/MarkdownField";
import { startPage } from "../src/runtime/page";
import "../src/pages/main/main.css";

const query = new URLSearchParams(location.search);
const mode = query.get("mode") === "knowledge" ? "knowledge" : "disabled";
const initial = query.get("md") ?? "";

function Harness() {
  const [shown, setShown] = useState(query.get("show") !== "0");
  const [key, setKey] = useState("doc:1");
  const [value, setValue] = useState(initial);
  const [changed, setChanged] = useState<string | null>(null);
  const [events, setEvents] = useState<string[]>([]);
  return (
    <div style={{ padding: 16, display: "flex", flexDirection: "column", gap: 12 }}>
      <div>
        <button type="button" data-testid="show" onClick={() => setShown(true)}>show</button>
        <button type="button" data-testid="hide" onClick={() => setShown(false)}>hide</button>
        <button type="button" data-testid="set-value" onClick={() => setValue("# Replaced")}>value</button>
        <button type="button" data-testid="set-key" onClick={() => { setValue("# New key"); setKey("doc:2"); }}>key</button>
      </div>
      {shown ? (
        <div style={{ width: 720, border: "1px solid #ddd", padding: 8 }} data-testid="frame">
          <MarkdownField
            editorKey={key}
            initialValue={value}
            assetMode={mode}
            onChange={(md) => setChanged(md)}
            onFocus={() => setEvents((e) => [...e, "focus"])}
            onBlur={() => setEvents((e) => [...e, "blur"])}
          />
        </div>
      ) : null}
      <output data-testid="changed">{changed ?? ""}</output>
      <output data-testid="events">{events.join(",")}</output>
    </div>
  );
}

startPage("harness", <Harness />);
