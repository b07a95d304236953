import { useEffect, useRef, useState } from "react";
import { t } from "../../../runtime/i18n";
import { filterLanguages, languageByCode, providerAcceptsLanguage, type Language } from "./languages";

export function LanguagePicker(props: { value: string; provider: string; onChange(code: string): void; onSwitch(code: string): void }) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [asking, setAsking] = useState<Language | null>(null);
  const root = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  const autoLabel = t("settings.transcription.autoDetect");
  const groups = filterLanguages(search, autoLabel);
  const local = props.provider === "local" || props.provider === "local_parakeet";
  const choose = (lang: Language) => {
    if (local && !providerAcceptsLanguage(props.provider, lang.code)) {
      setAsking(lang);
      return;
    }
    setOpen(false);
    props.onChange(lang.code);
  };
  const item = (lang: Language) => {
    const refused = local && !providerAcceptsLanguage(props.provider, lang.code);
    return (
      <li key={lang.code}>
        <button type="button" data-testid={`lang-${lang.code}`} className={props.value === lang.code ? "selected" : ""} onClick={() => choose(lang)}>
          {lang.english}
          {refused ? <span className="tag">{t("settings.transcription.langPicker.unsupportedTag")}</span> : null}
        </button>
      </li>
    );
  };
  const current = props.value === "auto" || !props.value ? autoLabel : languageByCode(props.value)?.english ?? props.value;
  return (
    <div className="language-picker" ref={root} data-testid="language-picker">
      <button type="button" className="language-trigger" data-testid="language-trigger" onClick={() => { setOpen((v) => !v); setAsking(null); }}>{current}</button>
      {open ? (
        <div className="language-dropdown">
          {asking ? (
            <div className="language-switch" data-testid="language-switch">
              <strong>{t("settings.transcription.langPicker.switchTitle", { language: `"${asking.english}"` })}</strong>
              <p>{t("settings.transcription.langPicker.switchMessage", { name: "Dovize" })}</p>
              <button type="button" onClick={() => setAsking(null)}>{t("common.cancel")}</button>
              <button type="button" className="primary" data-testid="language-switch-confirm" onClick={() => { const code = asking.code; setAsking(null); setOpen(false); props.onSwitch(code); }}>
                {t("settings.transcription.langPicker.switch")}
              </button>
            </div>
          ) : (
            <>
              <input type="search" data-testid="language-search" placeholder={t("settings.transcription.langPicker.search")} value={search} onChange={(e) => setSearch(e.target.value)} spellCheck={false} autoComplete="off" autoCorrect="off" autoCapitalize="off" />
              <ul>
                {groups.showAuto ? (
                  <li>
                    <button type="button" data-testid="lang-auto" onClick={() => { setOpen(false); props.onChange("auto"); }}>{autoLabel}</button>
                  </li>
                ) : null}
                {groups.common.length ? <li className="group">{t("settings.transcription.langPicker.common")}</li> : null}
                {groups.common.map(item)}
                {groups.all.length ? <li className="group">{t("settings.transcription.langPicker.all")}</li> : null}
                {groups.all.map(item)}
                {!groups.showAuto && !groups.common.length && !groups.all.length ? <li className="empty">{t("settings.transcription.langPicker.noMatch")}</li> : null}
              </ul>
            </>
          )}
        </div>
      ) : null}
    </div>
  );
}
