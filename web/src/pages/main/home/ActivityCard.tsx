import { useEffect, useRef, useState } from "react";
import { Toggle, useDialog } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";
import type { PageProps } from "../shell/types";
import { BUILT_IN_APPS, filterApps, iconSources, learningSection, withLearning, type CustomApp, type InstalledApp, type LearningSection } from "./activity";
import { isImageDataUrl } from "./records";

function AppPicker(props: { added: string[]; onAdd(apps: InstalledApp[]): void; onClose(): void }) {
  const [apps, setApps] = useState<InstalledApp[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [search, setSearch] = useState("");
  const [chosen, setChosen] = useState<string[]>([]);
  const [icons, setIcons] = useState<Record<string, string>>({});
  const dialog = useDialog({ onClose: props.onClose });
  const alive = useRef(true);
  const load = () => {
    setFailed(false);
    setApps(null);
    invoke<InstalledApp[]>("list_veziz_avovaz_installed_apps").then(
      (list) => alive.current && setApps(Array.isArray(list) ? list : []),
      (e) => {
        console.error("[Home] list installed apps failed:", typeof e === "string" ? e : "");
        if (alive.current) setFailed(true);
      },
    );
  };
  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
    };
  }, []);
  const shown = apps ? filterApps(apps, search, props.added) : [];
  const shownIds = shown.map((a) => a.id).join("\n");
  // Icons are fetched one at a time: a new list waits for the request under way.
  const iconChain = useRef<Promise<void>>(Promise.resolve());
  const asked = useRef(new Set<string>());
  useEffect(() => {
    let stop = false;
    const list = shown;
    iconChain.current = iconChain.current.then(async () => {
      for (const app of list) {
        if (stop || !alive.current) return;
        if (asked.current.has(app.id)) continue;
        const sources = iconSources(app);
        if (!sources.length) continue;
        asked.current.add(app.id);
        let url: unknown = null;
        try {
          url = await invoke<string | null>("get_veziz_avovaz_app_icon_data_url_from_sources", { iconSources: sources });
        } catch {
          url = null;
        }
        if (!alive.current) return;
        // Only an image data address is drawn.
        setIcons((m) => ({ ...m, [app.id]: isImageDataUrl(url) ? url : "" }));
      }
    });
    return () => {
      stop = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shownIds]);
  return (
    <div className="home-dialog-backdrop picker" data-testid="app-picker">
      <div className="home-dialog" {...dialog} aria-label={t("home.vezizAvovaz.addApp")}>
        <input type="search" data-testid="app-search" value={search} onChange={(e) => setSearch(e.target.value)} spellCheck={false} autoComplete="off" autoCorrect="off" autoCapitalize="off" />
        {apps === null && !failed ? <div>{t("home.vezizAvovaz.readingApps")}</div> : null}
        {failed ? (
          <div className="home-error">
            {t("home.vezizAvovaz.readAppsFailed")} <button type="button" onClick={load}>{t("common.retry")}</button>
          </div>
        ) : null}
        <ul className="app-list" data-testid="app-list">
          {shown.map((app) => (
            <li key={app.id}>
              <label>
                <input type="checkbox" checked={chosen.includes(app.id)} onChange={(e) => setChosen((c) => (e.target.checked ? [...c, app.id] : c.filter((x) => x !== app.id)))} />
                {icons[app.id] ? <img src={icons[app.id]} alt="" width={20} height={20} /> : <span className="app-letter">{app.label.charAt(0)}</span>}
                <span>{app.label}</span>
                <small>{app.app_user_model_id ?? app.executable_basename ?? app.id}</small>
              </label>
            </li>
          ))}
        </ul>
        <div className="home-dialog-buttons">
          <button type="button" onClick={props.onClose}>{t("common.cancel")}</button>
          <button type="button" className="primary" data-testid="app-add" disabled={!chosen.length} onClick={() => props.onAdd((apps ?? []).filter((a) => chosen.includes(a.id)))}>
            {t("home.vezizAvovaz.addApps", { count: chosen.length })}
          </button>
        </div>
      </div>
    </div>
  );
}

function SettingsDialog(props: { section: LearningSection; onSave(next: LearningSection): void; onClose(): void }) {
  const [draft, setDraft] = useState(props.section);
  const [picker, setPicker] = useState(false);
  const dialog = useDialog({ onClose: props.onClose });
  const toggle = (key: string) => setDraft((d) => ({ ...d, enabled_apps: d.enabled_apps.includes(key) ? d.enabled_apps.filter((k) => k !== key) : [...d.enabled_apps, key] }));
  return (
    <div className="home-dialog-backdrop" data-testid="activity-settings">
      <div className="home-dialog" {...dialog} aria-label={t("home.vezizAvovaz.settingsTitle")}>
        <h3>{t("home.vezizAvovaz.settingsTitle")}</h3>
        <p>{t("home.vezizAvovaz.settingsSubtitle")}</p>
        <h4>{t("home.vezizAvovaz.scenes")}</h4>
        <div className="pill-row">
          {BUILT_IN_APPS.map((app) => (
            <button key={app.key} type="button" className={`pill${draft.enabled_apps.includes(app.key) ? " on" : ""}`} data-testid={`scene-${app.key}`} onClick={() => toggle(app.key)}>
              {t(`home.vezizAvovaz.apps.${app.key}`)}
            </button>
          ))}
          {draft.custom_apps.map((app) => (
            <span key={app.id} className={`pill${draft.enabled_apps.includes(`custom:${app.id}`) ? " on" : ""}`}>
              <button type="button" onClick={() => toggle(`custom:${app.id}`)}>{app.label}</button>
              <button type="button" aria-label={t("home.vezizAvovaz.removeApp", { name: app.label })} onClick={() => setDraft((d) => ({ ...d, custom_apps: d.custom_apps.filter((a) => a.id !== app.id), enabled_apps: d.enabled_apps.filter((k) => k !== `custom:${app.id}`) }))}>×</button>
            </span>
          ))}
          <button type="button" className="pill add" data-testid="add-app" onClick={() => setPicker(true)}>{t("home.vezizAvovaz.addApp")}</button>
        </div>
        <p className="home-note">{t("home.vezizAvovaz.continuousLearning")}</p>
        <div className="home-dialog-buttons">
          <button type="button" onClick={props.onClose}>{t("common.cancel")}</button>
          <button type="button" className="primary" data-testid="activity-settings-save" onClick={() => props.onSave(draft)}>{t("home.vezizAvovaz.saveSettings")}</button>
        </div>
      </div>
      {picker ? (
        <AppPicker
          added={draft.custom_apps.map((a) => a.id)}
          onClose={() => setPicker(false)}
          onAdd={(apps) => {
            const added: CustomApp[] = apps.map(({ icon_sources: _i, shortcut_path: _s, icon_source: _c, ...rest }) => rest);
            setDraft((d) => ({ ...d, custom_apps: [...d.custom_apps, ...added], enabled_apps: [...d.enabled_apps, ...added.map((a) => `custom:${a.id}`)] }));
            setPicker(false);
          }}
        />
      ) : null}
    </div>
  );
}

export function ActivityCard(props: PageProps) {
  const section = learningSection(props.settings);
  const [enableDialog, setEnableDialog] = useState(false);
  const [settingsDialog, setSettingsDialog] = useState(false);
  const closeEnable = () => setEnableDialog(false);
  const enable = useDialog({ open: enableDialog, onClose: closeEnable });
  if (!section.recall_homepage_visible) return null;
  const write = (patch: Partial<LearningSection>) => {
    void props.save(withLearning(props.current(), patch)).catch(() => undefined);
  };
  const onSwitch = (on: boolean) => {
    if (!on) write({ veziz_avovaz_enabled: false });
    else if (section.veziz_avovaz_confirmed) write({ veziz_avovaz_enabled: true });
    else setEnableDialog(true);
  };
  const on = section.veziz_avovaz_enabled;
  return (
    <div className="home-card activity-card" data-testid="activity-card">
      <div className="activity-head">
        <strong>{t("home.vezizAvovaz.title")}</strong> <span className="badge">{t("home.vezizAvovaz.beta")}</span>
        <Toggle testId="activity-switch" checked={on} onChange={onSwitch} aria-label={on ? t("home.vezizAvovaz.pause") : t("home.vezizAvovaz.enable")} />
        <button type="button" data-testid="activity-settings-open" onClick={() => setSettingsDialog(true)}>{t("home.vezizAvovaz.settings")}</button>
      </div>
      <p>{on ? t("home.vezizAvovaz.descriptionOn") : t("home.vezizAvovaz.descriptionOff")}</p>
      {enableDialog ? (
        <div className="home-dialog-backdrop" data-testid="activity-enable-dialog" onClick={(e) => e.target === e.currentTarget && closeEnable()}>
          <div className="home-dialog" {...enable} aria-label={t("home.vezizAvovaz.enableTitle")}>
            <h3>{t("home.vezizAvovaz.enableTitle")}</h3>
            <p className="home-warning"><strong>{t("home.vezizAvovaz.enableWarningTitle")}</strong> {t("home.vezizAvovaz.enableWarning")}</p>
            <div className="home-dialog-buttons">
              <button type="button" onClick={closeEnable}>{t("home.vezizAvovaz.notNow")}</button>
              <button type="button" className="primary" data-testid="activity-confirm" onClick={() => { closeEnable(); write({ veziz_avovaz_enabled: true, veziz_avovaz_confirmed: true }); }}>
                {t("home.vezizAvovaz.confirmEnable")}
              </button>
            </div>
          </div>
        </div>
      ) : null}
      {settingsDialog ? (
        <SettingsDialog
          section={section}
          onClose={() => setSettingsDialog(false)}
          onSave={(next) => {
            setSettingsDialog(false);
            write({ enabled_apps: next.enabled_apps, custom_apps: next.custom_apps });
          }}
        />
      ) : null}
    </div>
  );
}
