export function Toggle(props: { checked: boolean; onChange(checked: boolean): void; disabled?: boolean; "aria-label"?: string; testId?: string }) {
  return (
    <label className="dvz-toggle" data-testid={props.testId}>
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        aria-label={props["aria-label"]}
        onChange={(event) => props.onChange(event.target.checked)}
      />
      <span className="dvz-toggle-track" />
    </label>
  );
}
