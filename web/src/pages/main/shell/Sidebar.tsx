import { useState, type ReactNode } from "react";
import { useMenu } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { openUrl } from "../../../runtime/ipc";
import type { PageId } from "./types";

export const COMMUNITY_URL = "https://discord.gg/dovize";
export const SUPPORT_EMAIL = "support@dovize.com";
export const CHANGELOG_URL = "https://dovize.com/changelog";

export interface SidebarUser {
  id: string;
  displayName: string;
  avatarUrl: string | null;
}

const openSupportMail = () => openUrl(`mailto:${SUPPORT_EMAIL}?subject=${encodeURIComponent("Dovize support")}`).catch((e) => console.error("[App] open mail failed:", e));
const openCommunity = () => openUrl(COMMUNITY_URL).catch((e) => console.error("[App] open link failed:", e));

export function Sidebar(props: {
  page: PageId;
  chatVisible: boolean;
  user: SidebarUser | null;
  onNavigate(page: PageId): void;
  onSignIn(): void;
  onSignOut(): void;
  // The middle section (the favourites).
  middle?: ReactNode;
}) {
  // The feedback pop-over is a menu of two ways to reach us.
  const feedbackMenu = useMenu();
  const setFeedback = feedbackMenu.setOpen;
  const accountMenu = useMenu();
  const setAccount = accountMenu.setOpen;
  const [help, setHelp] = useState(false);
  const [avatarFailed, setAvatarFailed] = useState(false);

  const entry = (id: PageId, label: string) => (
    <button type="button" className={`sidebar-entry${props.page === id ? " active" : ""}`} data-testid={`nav-${id}`} onClick={() => props.onNavigate(id)}>
      {label}
    </button>
  );
  return (
    <nav className="sidebar" data-testid="sidebar">
      <div className="sidebar-brand">
        <img src="/logo.png" alt="" width={24} height={24} />
        <span>{t("app.name")}</span>
      </div>
      <div className="sidebar-entries">
        {entry("home", t("nav.home"))}
        {props.chatVisible ? entry("chat", t("nav.chat")) : null}
        {entry("library", t("nav.library"))}
        {entry("model", t("nav.model"))}
        {props.middle}
      </div>
      <div className="sidebar-footer">
        <div className="sidebar-pop-anchor">
          <button type="button" className="sidebar-entry" data-testid="feedback-entry" {...feedbackMenu.triggerProps}>
            {t("sidebar.feedbackEntry")}
          </button>
          {feedbackMenu.open ? (
            <div className="sidebar-popover" data-testid="feedback-popover" {...feedbackMenu.menuProps}>
              <div className="sidebar-popover-title">{t("sidebar.feedbackTitle")}</div>
              <button type="button" onClick={() => { setFeedback(false); void openCommunity(); }}>
                <strong>{t("sidebar.joinDiscord")}</strong>
                <span>{t("sidebar.joinDiscordHint")}</span>
              </button>
              <button type="button" onClick={() => { setFeedback(false); void openSupportMail(); }}>
                <strong>{t("sidebar.emailUs")}</strong>
                <span>{SUPPORT_EMAIL}</span>
              </button>
            </div>
          ) : null}
        </div>
        <div className="sidebar-pop-anchor">
          <button type="button" className="sidebar-entry sidebar-account" data-testid="account-entry" {...accountMenu.triggerProps}>
            {props.user ? (
              <>
                <img src={avatarFailed || !props.user.avatarUrl ? "/logo.png" : props.user.avatarUrl} alt={t("common.avatar")} width={24} height={24} onError={() => setAvatarFailed(true)} />
                <span data-testid="account-name">{props.user.displayName || props.user.id}</span>
              </>
            ) : (
              <span>{t("nav.userCenter")}</span>
            )}
          </button>
          {accountMenu.open ? (
            <div className="sidebar-popover sidebar-account-menu" data-testid="account-menu" {...accountMenu.menuProps}>
              {props.user ? (
                <div className="sidebar-user-card">{props.user.displayName || props.user.id}</div>
              ) : (
                <button type="button" data-testid="sign-in" onClick={() => { setAccount(false); props.onSignIn(); }}>
                  {t("membership.loginRegister")}
                </button>
              )}
              <hr />
              <button type="button" data-testid="menu-settings" onClick={() => { setAccount(false); props.onNavigate("settings"); }}>
                {t("nav.settings")}
              </button>
              <button type="button" onClick={() => setHelp((v) => !v)}>{t("nav.helpFeedback")}</button>
              {help ? (
                <div className="sidebar-submenu">
                  <button type="button" onClick={() => { setAccount(false); void openCommunity(); }}>{t("sidebar.joinDiscord")}</button>
                  <button type="button" onClick={() => { setAccount(false); void openSupportMail(); }}>{t("sidebar.emailUs")}</button>
                  <button type="button" onClick={() => { setAccount(false); void openUrl(CHANGELOG_URL).catch(() => undefined); }}>{t("sidebar.changelog")}</button>
                </div>
              ) : null}
              {props.user ? (
                <>
                  <hr />
                  <button type="button" data-testid="sign-out" onClick={() => { setAccount(false); props.onSignOut(); }}>
                    {t("membership.logout")}
                  </button>
                </>
              ) : null}
            </div>
          ) : null}
        </div>
      </div>
    </nav>
  );
}
