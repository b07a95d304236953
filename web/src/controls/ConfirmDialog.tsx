import { t } from "../runtime/i18n";
import { useEscape } from "../runtime/useEscape";
import { useDialogFocus } from "./useDialogFocus";

interface ConfirmDialogProps {
  open: boolean;
  title: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  onConfirm(): void;
  onCancel(): void;
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  return props.open ? <OpenConfirmDialog {...props} /> : null;
}

// The focus starts on Cancel; Escape cancels.
function OpenConfirmDialog(props: ConfirmDialogProps) {
  const dialog = useDialogFocus();
  useEscape(true, props.onCancel);
  return (
    <div className="dvz-confirm-backdrop" data-testid="confirm-backdrop" onClick={(event) => event.target === event.currentTarget && props.onCancel()}>
      <div className="dvz-confirm" role="dialog" aria-modal="true" aria-label={props.title} ref={dialog}>
        <h2>{props.title}</h2>
        <p>{props.message}</p>
        <div className="dvz-confirm-buttons">
          <button type="button" className="dvz-button" onClick={props.onCancel}>
            {props.cancelLabel ?? t("common.cancel")}
          </button>
          <button type="button" className={`dvz-button ${props.danger ? "danger" : "primary"}`} onClick={props.onConfirm}>
            {props.confirmLabel ?? t("common.confirm")}
          </button>
        </div>
      </div>
    </div>
  );
}
