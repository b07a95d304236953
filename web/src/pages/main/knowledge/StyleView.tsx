import { useRef, useState } from "react";
import { Toggle } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { errorText, invoke } from "../../../runtime/ipc";
import type { PageProps } from "../shell/types";
import { MarkdownField } from "../editor/MarkdownField";

const LEVELS = ["raw", "light", "strong"] as const;
export const STYLE_LIMIT = 5000;

export function organizeLevel(settings: Record<string, unknown>): string {
  const v = settings["voice_input_organize_level"];
  return v === "raw" || v === "light" || v === "strong" ? v : "light";
}

export function StyleView(props: { page: PageProps; slot: { text: string; revision: string } | null; shown: boolean; onSaved(): void }) {
  const [draft, setDraft] = useState<string | null>(null);
  const [status, setStatus] = useState<{ saving: boolean; error: string | null }>({ saving: false, error: null });
  const running = useRef(false);
  const again = useRef(false);
  const text = draft ?? props.slot?.text ?? "";
  const textRef = useRef(text);
  textRef.current = text;
  const settings = props.page.settings;
  const level = organizeLevel(settings);
  const trailing = settings["remove_trailing_period"] !== false;
  const write = (patch: Record<string, unknown>, source: string) => void props.page.save({ ...props.page.current(), ...patch }, source).catch((e) => console.error("[MemoryCenter] save_config failed:", errorText(e)));

  const saveStyle = async () => {
    if (!props.slot) return;
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    setStatus({ saving: true, error: null });
    let error: string | null = null;
    do {
      again.current = false;
      try {
        await invoke("save_core_memory_content", { memoryType: "style", content: textRef.current.trim() });
        error = null;
        props.onSaved();
      } catch (e) {
        error = errorText(e);
      }
    } while (again.current);
    running.current = false;
    setStatus({ saving: false, error });
  };

  if (!props.slot) return <p className="muted">{t("memory.loading")}</p>;
  const length = [...text].length;
  return (
    <div className="style-view" data-testid="style-view">
      <div className="organize-cards">
        {LEVELS.map((l) => (
          <button key={l} type="button" className={`organize-card${level === l ? " active" : ""}`} aria-pressed={level === l} data-testid={`organize-${l}`} onClick={() => write({ voice_input_organize_level: l }, "memory.organize_level")}>
            <strong>{t(`memory.style.${l}.title`)}</strong>
            <span>{t(`memory.style.${l}.description`)}</span>
            <pre>{t(`memory.style.${l}.example`)}</pre>
          </button>
        ))}
      </div>
      <label className="style-switch">
        <span>{t("memory.style.removeTrailingPeriod")}</span>
        <Toggle checked={trailing} aria-label={t("memory.style.removeTrailingPeriod")} onChange={(on) => write({ remove_trailing_period: on }, "memory.remove_trailing_period")} />
      </label>
      <h3>{t("memory.style.custom")}</h3>
      <MarkdownField
        shown={props.shown}
        editorKey={`style:${props.slot.revision}`}
        initialValue={props.slot.text}
        placeholder={t("memory.style.customPlaceholder")}
        className="style-editor"
        onChange={(md) => setDraft(md)}
        onBlur={() => void saveStyle()}
      />
      <div className="style-status" data-testid="style-status">{status.saving ? t("common.saving") : status.error !== null ? t("memory.style.saveFailed", { message: status.error }) : ""}</div>
      {length >= STYLE_LIMIT * 0.8 ? <div className={`note-counter${length > STYLE_LIMIT ? " over" : ""}`}>{`${length} / ${STYLE_LIMIT}`}</div> : null}
    </div>
  );
}
