import { useEffect, useRef, useState } from "react";
import { useMenu } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { filterLanguages, languageByCode, providerAcceptsLanguage, type Language } from "./languages";

export function LanguagePicker(props: { value: string; provider: string; onChange(code: string): void; onSwitch(code: string): void }) {
  const menu = useMenu();
  const setOpen = menu.setOpen;
  const [search, setSearch] = useState("");
  const [asking, setAsking] = useState<Language | null>(null);
  // The question replaces the list, and the item chosen with it: its
  // confirming button takes the focus, and the search box once it is gone.
  const confirm = useRef<HTMLButtonElement | null>(null);
  const searchBox = useRef<HTMLInputElement | null>(null);
  const asked = useRef(false);
  useEffect(() => {
    if (asking) confirm.current?.focus();
    else if (asked.current) searchBox.current?.focus();
    asked.current = asking !== null;
  }, [asking]);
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
    <div className="language-picker" data-testid="language-picker">
      <button type="button" className="language-trigger" data-testid="language-trigger" {...menu.triggerProps} onClick={() => { menu.triggerProps.onClick(); setAsking(null); }}>{current}</button>
      {menu.open ? (
        <div className="language-dropdown" data-testid="language-dropdown" {...menu.menuProps}>
          {asking ? (
            <div className="language-switch" data-testid="language-switch">
              <strong>{t("settings.transcription.langPicker.switchTitle", { language: `"${asking.english}"` })}</strong>
              <p>{t("settings.transcription.langPicker.switchMessage", { name: "Dovize" })}</p>
              <button type="button" onClick={() => setAsking(null)}>{t("common.cancel")}</button>
              <button type="button" className="primary" data-testid="language-switch-confirm" ref={confirm} onClick={() => { const code = asking.code; setAsking(null); setOpen(false); props.onSwitch(code); }}>
                {t("settings.transcription.langPicker.switch")}
              </button>
            </div>
          ) : (
            <>
              <input type="search" ref={searchBox} data-testid="language-search" placeholder={t("settings.transcription.langPicker.search")} value={search} onChange={(e) => setSearch(e.target.value)} spellCheck={false} autoComplete="off" autoCorrect="off" autoCapitalize="off" />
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
