export interface SelectOption<V extends string = string> {
  value: V;
  label: string;
  shortLabel?: string;
  badge?: string;
  disabled?: boolean;
}
export interface SelectGroup<V extends string = string> {
  label: string;
  options: SelectOption<V>[];
}
export type SelectItem<V extends string = string> = SelectOption<V> | SelectGroup<V>;

export const SEARCH_THRESHOLD = 10;

export function isGroup<V extends string>(item: SelectItem<V>): item is SelectGroup<V> {
  return "options" in item;
}

export function flatten<V extends string>(items: SelectItem<V>[]): SelectOption<V>[] {
  return items.flatMap((item) => (isGroup(item) ? item.options : [item]));
}

// Keeps the options whose label contains the query, ignoring case; groups
// that keep no option disappear.
export function filterItems<V extends string>(items: SelectItem<V>[], query: string): SelectItem<V>[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return items;
  const matches = (o: SelectOption<V>) => o.label.toLowerCase().includes(needle);
  const out: SelectItem<V>[] = [];
  for (const item of items) {
    if (isGroup(item)) {
      const options = item.options.filter(matches);
      if (options.length) out.push({ ...item, options });
    } else if (matches(item)) {
      out.push(item);
    }
  }
  return out;
}

// Moves the highlight by one step in `direction`, wrapping around and
// skipping disabled options; -1 when no option is enabled.
export function moveHighlight(options: { disabled?: boolean }[], from: number, direction: 1 | -1): number {
  const n = options.length;
  if (n === 0) return -1;
  let index = from;
  for (let step = 0; step < n; step++) {
    index = from < 0 && step === 0 ? (direction === 1 ? 0 : n - 1) : (((index + direction) % n) + n) % n;
    if (!options[index]?.disabled) return index;
  }
  return -1;
}

export function searchShown(searchable: boolean, optionCount: number): boolean {
  return searchable && optionCount > SEARCH_THRESHOLD;
}
