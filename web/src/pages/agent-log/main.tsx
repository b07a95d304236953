import { startPage } from "../../runtime/page";
import { t } from "../../runtime/i18n";
import "./agent-log.css";

function AgentLogPage() {
  return (
    <div className="page-agent-log" data-testid="agent-log-root">
      <span>{t("agentLog.title")}</span>
    </div>
  );
}

startPage("agent-log", <AgentLogPage />);
