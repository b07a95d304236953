import { describe, expect, it } from "vitest";
import { entryHeader, traceView } from "../../src/pages/main/shell/RunTraceViewer";

describe("run trace viewer", () => {
  const run = {
    iterations: 1,
    config_snapshot: { provider: "local_codex", model: "gpt-5.5" },
    messages: [
      { role: "user", text: "Reply to Ada" },
      { role: "assistant", iteration: 2, text: "Draft", tool_calls: [{ id: "c1", name: "type_text", arguments_json: "{\"text\":\"hi\"}" }] },
      { role: "tool", iteration: 2, tool_name: "type_text", text: "ok" },
    ],
    llm_calls: [{ phase: "main", iteration: 1, attempt: 1, status: 200, duration_ms: 812 }, { phase: "retry", attempt: 2, duration_ms: 90 }],
    tool_executions: [{ iteration: 2, status: "success", tool_name: "type_text", duration_ms: 12 }],
    runtime_events: [{ event: "turn_started" }],
    codex_events: [{ direction: "out", method: "turn/start", duration_ms: 40 }, { direction: "in", method: "turn/completed" }],
    final_text: "Sent",
  };

  it("groups by step, counts the steps and appends a missing final reply", () => {
    const view = traceView(run);
    expect(view.steps).toBe(2);
    expect(view.messages).toBe(4);
    expect(view.before.map((m) => m["text"])).toEqual(["Reply to Ada"]);
    expect(view.final).toEqual({ role: "assistant", text: "Sent" });
    expect(traceView({ ...run, final_text: "Draft" }).final).toBeNull();
    expect(view.perStep.map((s) => [s.step, s.messages.length, s.llm.length, s.tools.length])).toEqual([[1, 0, 1, 0], [2, 2, 0, 1]]);
    expect(view.llm).toHaveLength(1);
    expect(view.codex).toHaveLength(2);
  });

  it("writes the entry headers", () => {
    expect(entryHeader("llm", run.llm_calls[0]!, 0, false)).toBe("#1 · main · attempt 1 · HTTP 200 · 812ms");
    expect(entryHeader("llm", { ...run.llm_calls[0]!, iteration: 3 }, 1, true)).toBe("#2 · Step 3 · main · attempt 1 · HTTP 200 · 812ms");
    expect(entryHeader("tool", run.tool_executions[0]!, 0, false)).toBe("#1 · success · type_text · 12ms");
    expect(entryHeader("runtime", run.runtime_events[0]!, 0, true)).toBe("#1 · turn_started");
    expect(entryHeader("codex", run.codex_events[0]!, 0, true)).toBe("#1 · out · turn/start · 40ms");
    expect(entryHeader("codex", run.codex_events[1]!, 1, true)).toBe("#2 · in · turn/completed");
  });
});
