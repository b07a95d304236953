import { useCallback, useEffect, useRef, useState } from "react";
import { SaveStatusPill, Toggle, useArmedConfirm, type SaveStatus } from "../../../controls";
import { FolderIcon } from "../../../controls/icons";
import { t } from "../../../runtime/i18n";
import { errorText, invoke } from "../../../runtime/ipc";
import { useEvent } from "../../../runtime/useEvent";
import { MarkdownField } from "../editor/MarkdownField";
import type { PageProps } from "../shell/types";
import { obj } from "../models/rules";
import { advancedModelUsable, isBlankDraft, nameProblem, nameWidthEm, saveErrorKey, skillRecord, untitledName, visibleSkills, type Draft, type SkillEntry } from "./logic";
import "./skills.css";
import { openFolder } from "../shell/openFolder";

type View = { kind: "list" } | { kind: "create" } | { kind: "edit"; skill: SkillEntry } | { kind: "view"; skill: SkillEntry };

const FIELD = { spellCheck: false, autoCorrect: "off", autoCapitalize: "off", autoComplete: "off" } as const;
const log = (what: string) => (e: unknown) => console.error(`[SkillsPage] ${what}:`, errorText(e));

function AutoTextArea(props: { value: string; placeholder: string; readOnly?: boolean; onChange(value: string): void; testId?: string }) {
  const ref = useRef<HTMLTextAreaElement | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight}px`;
  }, [props.value]);
  return <textarea ref={ref} rows={1} className="skill-description" data-testid={props.testId} value={props.value} placeholder={props.placeholder} readOnly={props.readOnly} onChange={(e) => props.onChange(e.target.value)} {...FIELD} />;
}

function Detail(props: {
  view: Exclude<View, { kind: "list" }>;
  skills: SkillEntry[];
  onSaved(name: string): void;
  onBack(): void;
  status: SaveStatus;
  setStatus(status: SaveStatus): void;
}) {
  const original = props.view.kind === "create" ? null : props.view.skill;
  const [draft, setDraft] = useState<Draft>({ name: original?.name ?? "", description: original?.description ?? "", content: original?.content ?? "" });
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<"saving" | "deleting" | null>(null);
  const nameRef = useRef<HTMLInputElement | null>(null);
  const readOnly = props.view.kind === "view";
  useEffect(() => {
    if (props.view.kind === "create") nameRef.current?.focus();
  }, [props.view.kind]);

  const save = async (): Promise<boolean> => {
    const d = draftRef.current;
    if (props.view.kind === "create" && isBlankDraft(d)) return true;
    const builtins = props.skills.filter((s) => s.source === "builtin").map((s) => s.name);
    const oldName = original?.name ?? null;
    let name = d.name.trim();
    if (!name) name = untitledName(t("skill.untitled"), props.skills.map((s) => s.name), oldName);
    const problem = nameProblem(name, builtins, oldName);
    if (problem) {
      setError(t(problem));
      return false;
    }
    const record = skillRecord(d, name, original?.enabled ?? false, { description: t("skill.defaultDescription"), content: t("skill.defaultContent") });
    setBusy("saving");
    props.setStatus("saving");
    try {
      await invoke("save_skill", { skill: record, originalName: oldName });
      props.setStatus("saved");
      props.onSaved(name);
      return true;
    } catch (e) {
      props.setStatus("failed");
      setError(t(saveErrorKey(errorText(e))));
      return false;
    } finally {
      setBusy(null);
    }
  };

  const back = async () => {
    if (busy) return;
    if (readOnly) return props.onBack();
    if (await save()) props.onBack();
  };

  // A new skill with nothing typed yet is discarded at the first press; one
  // with text, or a stored one, asks first (Tab out of the instructions
  // lands on this button).
  const removal = useArmedConfirm(() => void remove(), { needsConfirm: () => props.view.kind !== "create" || !isBlankDraft(draftRef.current) });
  const remove = async () => {
    if (busy) return;
    if (props.view.kind === "create") return props.onBack();
    setBusy("deleting");
    try {
      await invoke("delete_skill", { name: original!.name, scope: original!.scope });
      setBusy(null);
      props.onBack();
    } catch (e) {
      log("delete failed")(e);
      props.setStatus("failed");
      setBusy(null);
      removal.disarm();
    }
  };

  return (
    <div className="skill-detail" data-testid="skill-detail" data-view={props.view.kind}>
      <div className="skill-top">
        <button type="button" className="icon-button" aria-label={t("common.back")} data-testid="skill-back" onClick={() => void back()}>←</button>
        <input
          ref={nameRef}
          className="skill-name"
          data-testid="skill-name"
          value={draft.name}
          readOnly={readOnly}
          placeholder={t("skill.namePlaceholder")}
          style={{ width: `${nameWidthEm(draft.name || t("skill.namePlaceholder"))}em` }}
          data-1p-ignore="true"
          data-lpignore="true"
          data-bwignore="true"
          data-form-type="other"
          {...FIELD}
          onChange={(e) => {
            setError(null);
            setDraft((d) => ({ ...d, name: e.target.value }));
          }}
        />
        <SaveStatusPill status={props.status} placement="inline" onHidden={() => props.setStatus("idle")} />
      </div>
      {error ? <div className="skill-error" role="alert" data-testid="skill-error">{error}</div> : null}
      <AutoTextArea testId="skill-description" value={draft.description} readOnly={readOnly} placeholder={t("skill.descriptionPlaceholder")} onChange={(v) => setDraft((d) => ({ ...d, description: v }))} />
      {readOnly ? (
        <p className="skill-builtin-note">{t("skill.builtinNote")}</p>
      ) : (
        <MarkdownField
          editorKey={`skill:${original?.name ?? "new"}`}
          initialValue={draft.content}
          placeholder={t("skill.instructionsPlaceholder")}
          className="skill-instructions"
          onChange={(md) => setDraft((d) => ({ ...d, content: md }))}
        />
      )}
      {/* Drawn at the top right, last in the focus order: Tab from the name
          goes on to the description, never to Delete. */}
      {!readOnly ? (
        <div className="skill-actions">
          <button type="button" className={`skill-delete${removal.armed ? " armed" : ""}`} data-testid="skill-delete" {...removal.buttonProps}>
            {props.view.kind === "create" ? (removal.armed ? t("skill.confirmDiscard") : t("skill.discard")) : busy === "deleting" ? t("skill.deleting") : removal.armed ? t("skill.confirmDelete") : t("common.delete")}
          </button>
        </div>
      ) : null}
    </div>
  );
}

export default function SkillsPage(props: PageProps) {
  const [skills, setSkills] = useState<SkillEntry[]>([]);
  const [all, setAll] = useState<SkillEntry[]>([]);
  const [view, setView] = useState<View>({ kind: "list" });
  const [status, setStatus] = useState<SaveStatus>("idle");
  const [highlight, setHighlight] = useState<string | null>(null);
  const visible = useRef(props.visible);
  visible.current = props.visible;
  const gridRef = useRef<HTMLDivElement | null>(null);

  const load = useCallback(async () => {
    try {
      const list = await invoke<unknown>("get_skills");
      setAll(Array.isArray(list) ? (list as SkillEntry[]) : []);
      setSkills(visibleSkills(list));
    } catch (e) {
      log("load failed")(e);
    }
  }, []);

  // Created on the first visit: switch correction on once when it is off.
  useEffect(() => {
    const correction = obj(obj(props.current()["ai"])["correction"]);
    if (correction["enabled"] === false) {
      const current = props.current();
      const ai = obj(current["ai"]);
      void props.save({ ...current, ai: { ...ai, correction: { ...obj(ai["correction"]), enabled: true } } }, "skills.enable_correction").catch(log("enable correction failed"));
    }
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (props.visible) void load();
  }, [props.visible, load]);
  useEffect(() => {
    const again = () => {
      if (visible.current && document.visibilityState !== "hidden") void load();
    };
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => {
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", again);
    };
  }, [load]);
  useEvent("skills-changed", () => void load());

  useEffect(() => {
    if (!highlight || view.kind !== "list") return;
    const card = gridRef.current?.querySelector(`[data-skill="${CSS.escape(highlight)}"]`);
    card?.scrollIntoView?.({ behavior: "smooth", block: "center" });
    const timer = window.setTimeout(() => setHighlight(null), 2200);
    return () => window.clearTimeout(timer);
  }, [highlight, view.kind, skills]);

  const toggle = async (skill: SkillEntry, enabled: boolean) => {
    try {
      await invoke("toggle_skill", { name: skill.name, scope: skill.scope, enabled });
    } catch (e) {
      log("toggle failed")(e);
      setStatus("failed");
    }
    void load();
  };

  if (view.kind !== "list") {
    return (
      <div className="page skills-page" data-testid="skills-page">
        <Detail
          key={view.kind === "create" ? "create" : view.skill.name}
          view={view}
          status={status}
          setStatus={setStatus}
          skills={all.length ? all : skills}
          onSaved={(name) => {
            if (view.kind === "create") setHighlight(name);
            void load();
          }}
          onBack={() => {
            setView({ kind: "list" });
            void load();
          }}
        />
      </div>
    );
  }

  const usable = advancedModelUsable(props.settings);
  return (
    <div className="page skills-page" data-testid="skills-page">
      <div className="skills-top">
        <button type="button" className="icon-button" aria-label={t("common.back")} data-testid="skills-back" onClick={() => props.navigate("library")}>←</button>
        <h1>{t("ai.title")}</h1>
        <SaveStatusPill status={status} placement="inline" onHidden={() => setStatus("idle")} />
        <span className="spacer" />
        <button type="button" data-testid="skill-add" onClick={() => setView({ kind: "create" })}>{t("common.add")}</button>
        <button type="button" className="icon-only" title={t("skill.openFolder")} aria-label={t("skill.openFolder")} onClick={() => void openFolder("open_skills_dir", { scope: "voice_assistant" }, props.toast)}><FolderIcon size={16} /></button>
      </div>
      <p className="skills-intro">{t("skill.intro")}</p>
      {!usable ? (
        <div className="model-warning" data-testid="skills-model-warning">
          <div>
            <strong>{t("skill.noAdvancedModel")}</strong>
            <span>{t("skill.inactive")}</span>
          </div>
          <button type="button" onClick={() => props.navigate("model")}>{t("skill.configure")}</button>
        </div>
      ) : null}
      <div className="skills-grid" ref={gridRef} data-testid="skills-grid">
        {skills.map((s) => (
          <div
            key={`${s.source}:${s.name}`}
            className={`skill-card${highlight === s.name ? " highlight" : ""}`}
            data-skill={s.name}
            data-testid="skill-card"
            role="button"
            tabIndex={0}
            onClick={() => setView(s.source === "builtin" ? { kind: "view", skill: s } : { kind: "edit", skill: s })}
          >
            <div className="skill-card-head">
              <strong>{s.name}</strong>
              <span onClick={(e) => e.stopPropagation()}>
                <Toggle checked={s.enabled} aria-label={`${t("skill.toggle")}: ${s.name}`} onChange={(on) => void toggle(s, on)} />
              </span>
            </div>
            {s.description ? <p>{s.description}</p> : null}
            <div className="skill-card-foot">{s.source === "builtin" ? "@Dovize" : "@Me"}</div>
          </div>
        ))}
      </div>
    </div>
  );
}
