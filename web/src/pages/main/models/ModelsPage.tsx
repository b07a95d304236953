import { t } from "../../../runtime/i18n";
import type { PageProps } from "../shell/types";

export default function ModelsPage(_props: PageProps) {
  return (
    <div className="page models-page" data-testid="models-page">
      <h1>{t("nav.model")}</h1>
    </div>
  );
}
