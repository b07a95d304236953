import { t } from "../runtime/i18n";
import { useDialog } from "./useDialog";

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
  const dialog = useDialog({ onClose: props.onCancel });
  return (
    <div className="dvz-confirm-backdrop" data-testid="confirm-backdrop" onClick={(event) => event.target === event.currentTarget && props.onCancel()}>
      <div className="dvz-confirm" {...dialog} aria-label={props.title}>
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
