import type { ReactNode } from "react";

export interface Segment<V extends string> {
  value: V;
  label: string;
  icon?: ReactNode;
}

export function Segmented<V extends string>(props: { value: V; segments: Segment<V>[]; onChange(value: V): void; testId?: string }) {
  return (
    <div className="dvz-segmented" role="group" data-testid={props.testId}>
      {props.segments.map((segment) => (
        <button key={segment.value} type="button" aria-pressed={segment.value === props.value} data-value={segment.value} onClick={() => props.onChange(segment.value)}>
          {segment.icon}
          <span>{segment.label}</span>
        </button>
      ))}
    </div>
  );
}
