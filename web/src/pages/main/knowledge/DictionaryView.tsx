import { useState } from "react";
import { confirmOnEnter, Toggle, useArmedConfirm, useDialog } from "../../../controls";
import { LOCALE, t } from "../../../runtime/i18n";
import { displayGroups, entryKey, groupLabel, parseDictionary, type Entry } from "./dictionary";

type Form = { rule: boolean; term: string; from: string; to: string };
const FIELD = { spellCheck: false, autoCorrect: "off", autoCapitalize: "off", autoComplete: "off" } as const;

function formEntry(f: Form): Entry | null {
  if (f.rule) return f.from.trim() && f.to.trim() ? { kind: "rule", from: f.from.trim(), to: f.to.trim(), date: null } : null;
  return f.term.trim() ? { kind: "term", term: f.term.trim(), date: null } : null;
}

// The first field has the focus (the dialog's `view` is the form's kind).
function EntryFields(props: { form: Form; setForm(f: Form): void; onSubmit(): void }) {
  const keys = confirmOnEnter(props.onSubmit);
  const f = props.form;
  return (
    <div className="dict-fields">
      <label className="dict-switch">
        <Toggle
          checked={f.rule}
          aria-label={t("memory.dict.correctTo")}
          onChange={(on) => props.setForm(on ? { ...f, rule: true, to: f.term } : { ...f, rule: false, term: f.to })}
        />
        <span>{t("memory.dict.correctTo")}</span>
      </label>
      {f.rule ? (
        <div className="dict-rule-fields">
          <input data-autofocus="" data-testid="dict-from" value={f.from} placeholder={t("memory.dict.original")} {...FIELD} onKeyDown={keys} onChange={(e) => props.setForm({ ...f, from: e.target.value })} />
          <span>→</span>
          <input data-testid="dict-to" value={f.to} placeholder={t("memory.dict.correct")} {...FIELD} onKeyDown={keys} onChange={(e) => props.setForm({ ...f, to: e.target.value })} />
        </div>
      ) : (
        <input data-autofocus="" data-testid="dict-term" value={f.term} placeholder={t("memory.dict.termPlaceholder")} {...FIELD} onKeyDown={keys} onChange={(e) => props.setForm({ ...f, term: e.target.value })} />
      )}
    </div>
  );
}

const EMPTY: Form = { rule: false, term: "", from: "", to: "" };

export function DictionaryAddModal(props: { onAdd(entry: Entry): Promise<boolean>; onClose(): void }) {
  const [form, setForm] = useState<Form>(EMPTY);
  const [busy, setBusy] = useState(false);
  const entry = formEntry(form);
  const dialog = useDialog({ view: form.rule, onClose: props.onClose });
  const submit = async () => {
    if (!entry || busy) return;
    setBusy(true);
    const ok = await props.onAdd(entry);
    setBusy(false);
    if (ok) props.onClose();
  };
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="modal dict-modal" {...dialog} aria-label={t("memory.dict.addTitle")} data-testid="dict-add">
        <h2>{t("memory.dict.addTitle")}</h2>
        <EntryFields form={form} setForm={setForm} onSubmit={() => void submit()} />
        <div className="modal-actions">
          <button type="button" onClick={props.onClose}>{t("common.cancel")}</button>
          <button type="button" className="primary" data-testid="dict-add-submit" disabled={!entry || busy} onClick={() => void submit()}>{busy ? t("memory.dict.adding") : t("common.add")}</button>
        </div>
      </div>
    </div>
  );
}

function toForm(e: Entry): Form {
  return e.kind === "rule" ? { rule: true, term: "", from: e.from, to: e.to } : { rule: false, term: e.term, from: "", to: "" };
}

export function DictionaryEditModal(props: { entry: Entry; onSave(entry: Entry): Promise<boolean>; onDelete(): Promise<boolean>; onClose(): void }) {
  const [form, setFormState] = useState<Form>(toForm(props.entry));
  const [busy, setBusy] = useState<"saving" | "deleting" | null>(null);
  const removal = useArmedConfirm(() => void del());
  const setForm = (f: Form) => {
    removal.disarm();
    setFormState(f);
  };
  const entry = formEntry(form);
  const dialog = useDialog({ view: form.rule, onClose: props.onClose });
  const save = async () => {
    if (!entry || busy) return;
    setBusy("saving");
    const ok = await props.onSave(entry);
    setBusy(null);
    if (ok) props.onClose();
  };
  const del = async () => {
    if (busy) return;
    setBusy("deleting");
    const ok = await props.onDelete();
    setBusy(null);
    if (ok) props.onClose();
  };
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="modal dict-modal" {...dialog} aria-label={t("memory.dict.editTitle")} data-testid="dict-edit">
        <h2>{t("memory.dict.editTitle")}</h2>
        <EntryFields form={form} setForm={setForm} onSubmit={() => void save()} />
        <div className="modal-actions">
          <button type="button" className="danger" data-testid="dict-edit-delete" {...removal.buttonProps}>{busy === "deleting" ? t("memory.dict.deleting") : removal.armed ? t("memory.note.confirmDelete") : t("common.delete")}</button>
          <span className="spacer" />
          <button type="button" className="primary" data-testid="dict-edit-save" disabled={!entry || busy !== null} onClick={() => void save()}>{busy === "saving" ? t("common.saving") : t("common.save")}</button>
        </div>
      </div>
    </div>
  );
}

function DeleteDialog(props: { entry: Entry; onDelete(): Promise<boolean>; onClose(): void }) {
  const rule = props.entry.kind === "rule";
  const dialog = useDialog({ onClose: props.onClose });
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="modal dict-modal" {...dialog} aria-label={t(rule ? "memory.dict.deleteRuleTitle" : "memory.dict.deleteTermTitle")} data-testid="dict-delete">
        <h2>{t(rule ? "memory.dict.deleteRuleTitle" : "memory.dict.deleteTermTitle")}</h2>
        <p>{t(rule ? "memory.dict.deleteRuleText" : "memory.dict.deleteTermText")}</p>
        <div className="dict-preview">{props.entry.kind === "rule" ? `${props.entry.from} → ${props.entry.to}` : props.entry.term}</div>
        <div className="modal-actions">
          <button type="button" onClick={props.onClose}>{t("common.cancel")}</button>
          <button type="button" className="danger" data-testid="dict-delete-confirm" onClick={() => void props.onDelete().then((ok) => ok && props.onClose())}>{t("common.delete")}</button>
        </div>
      </div>
    </div>
  );
}

export function DictionaryView(props: {
  document: string | null;
  adding: boolean;
  onCloseAdd(): void;
  write(change: { op: "add"; entry: Entry } | { op: "edit"; from: Entry; to: Entry } | { op: "delete"; entry: Entry }): Promise<boolean>;
}) {
  const [editing, setEditing] = useState<Entry | null>(null);
  const [deleting, setDeleting] = useState<Entry | null>(null);
  if (props.document === null) return <p className="muted">{t("memory.loading")}</p>;
  const groups = displayGroups(parseDictionary(props.document, t("memory.dict.undated")).entries);
  const now = new Date();
  const label = (date: string | null) => {
    if (!date) return t("memory.dict.undated");
    const l = groupLabel(date, now, LOCALE);
    if (l.kind === "date") return l.text;
    return l.kind === "today" ? t("transcription.history.today") : t("transcription.history.yesterday");
  };
  return (
    <div className="dict-view" data-testid="dict-view">
      {groups.length === 0 ? <p className="muted" data-testid="dict-empty">{t("memory.dict.empty")}</p> : null}
      {groups.map((g) => (
        <section key={g.key} className="dict-group" data-testid="dict-group">
          <h3>{label(g.date)}</h3>
          <div className="dict-cards">
            {g.entries.map((e) => (
              <div key={entryKey(e)} className="dict-card" data-testid="dict-entry" role="button" tabIndex={0} onClick={() => setEditing(e)} onKeyDown={(ev) => ev.target === ev.currentTarget && confirmOnEnter(() => setEditing(e))(ev)}>
                {e.kind === "rule" ? (
                  <span><span>{e.from}</span> <span className="dict-arrow">→</span> <span>{e.to}</span></span>
                ) : (
                  <span>{e.term}</span>
                )}
                <button type="button" aria-label={t("memory.dict.deleteTerm")} title={t("memory.dict.deleteTerm")} onClick={(ev) => { ev.stopPropagation(); setDeleting(e); }}>×</button>
              </div>
            ))}
          </div>
        </section>
      ))}
      {props.adding ? <DictionaryAddModal onAdd={(entry) => props.write({ op: "add", entry })} onClose={props.onCloseAdd} /> : null}
      {editing ? (
        <DictionaryEditModal entry={editing} onSave={(to) => props.write({ op: "edit", from: editing, to })} onDelete={() => props.write({ op: "delete", entry: editing })} onClose={() => setEditing(null)} />
      ) : null}
      {deleting ? <DeleteDialog entry={deleting} onDelete={() => props.write({ op: "delete", entry: deleting })} onClose={() => setDeleting(null)} /> : null}
    </div>
  );
}
