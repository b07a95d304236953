import { useEffect } from "react";

export const TOAST_VISIBLE_MS = 3000;

export function Toast(props: { message: string | null; onClose(): void }) {
  useEffect(() => {
    if (!props.message) return;
    const timer = setTimeout(props.onClose, TOAST_VISIBLE_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.message]);
  if (!props.message) return null;
  return (
    <div className="dvz-toast" role="status" data-testid="toast">
      {props.message}
    </div>
  );
}
