import { useEffect, useState } from "react";
import { t } from "../runtime/i18n";

export type SaveStatus = "idle" | "saving" | "saved" | "failed";
export const SAVED_VISIBLE_MS = 2000;
export const FAILED_VISIBLE_MS = 3000;

// "Saving..." while a save runs; "Saved" for 2 s and "Save failed" for 3 s after.
// In the page's top right corner, or (placement "inline") in the flow of a
// bar whose own buttons sit in that corner.
export function SaveStatusPill(props: { status: SaveStatus; placement?: "corner" | "inline"; onHidden?(): void }) {
  const [shown, setShown] = useState(props.status !== "idle");
  useEffect(() => {
    setShown(props.status !== "idle");
    if (props.status !== "saved" && props.status !== "failed") return;
    const timer = setTimeout(() => {
      setShown(false);
      props.onHidden?.();
    }, props.status === "saved" ? SAVED_VISIBLE_MS : FAILED_VISIBLE_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.status]);
  if (!shown || props.status === "idle") return null;
  const text = props.status === "saving" ? t("common.saving") : props.status === "saved" ? `✓ ${t("common.saved")}` : `✕ ${t("common.saveFailed")}`;
  return (
    <div className={`dvz-save-pill ${props.status}${props.placement === "inline" ? " inline" : ""}`} role="status" data-testid="save-status">
      {text}
    </div>
  );
}
