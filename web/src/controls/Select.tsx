import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { t } from "../runtime/i18n";
import { filterItems, flatten, isGroup, moveHighlight, searchShown, type SelectItem, type SelectOption } from "./selectLogic";

export interface SelectProps<V extends string> {
  value: V | null | undefined;
  options: SelectItem<V>[];
  onChange(value: V): void;
  placeholder?: string;
  searchable?: boolean;
  disabled?: boolean;
  className?: string;
  "aria-label"?: string;
  testId?: string;
}

export function Select<V extends string>(props: SelectProps<V>) {
  const { value, options, onChange, searchable = false, disabled = false } = props;
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [highlight, setHighlight] = useState(-1);
  const rootRef = useRef<HTMLDivElement>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listId = useId();

  const all = useMemo(() => flatten(options), [options]);
  const selected = all.find((o) => o.value === value);
  const withSearch = searchShown(searchable, all.length);
  const visibleItems = useMemo(() => (withSearch ? filterItems(options, query) : options), [withSearch, options, query]);
  const visible = useMemo(() => flatten(visibleItems), [visibleItems]);

  const close = () => {
    setOpen(false);
    setQuery("");
    setHighlight(-1);
  };
  const openList = () => {
    if (disabled) return;
    setOpen(true);
    const at = all.findIndex((o) => o.value === value && !o.disabled);
    setHighlight(at >= 0 ? at : moveHighlight(all, -1, 1));
  };
  const choose = (option: SelectOption<V>) => {
    if (option.disabled) return;
    close();
    triggerRef.current?.focus();
    onChange(option.value);
  };

  useEffect(() => {
    if (!open) return;
    const onMouseDown = (event: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(event.target as Node)) close();
    };
    document.addEventListener("mousedown", onMouseDown);
    return () => document.removeEventListener("mousedown", onMouseDown);
  }, [open]);

  useEffect(() => {
    if (open && withSearch) searchRef.current?.focus();
  }, [open, withSearch]);

  useEffect(() => {
    // The highlight follows the filtered list.
    if (open && (highlight >= visible.length || (highlight >= 0 && visible[highlight]?.disabled))) {
      setHighlight(moveHighlight(visible, -1, 1));
    }
  }, [open, visible, highlight]);

  const onKeyDown = (event: KeyboardEvent) => {
    if (disabled) return;
    if (!open) {
      if (event.key === "Enter" || event.key === " " || event.key === "ArrowDown") {
        event.preventDefault();
        openList();
      }
      return;
    }
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        setHighlight((h) => moveHighlight(visible, h, 1));
        break;
      case "ArrowUp":
        event.preventDefault();
        setHighlight((h) => moveHighlight(visible, h, -1));
        break;
      case "Enter": {
        event.preventDefault();
        const option = visible[highlight];
        if (option) choose(option);
        break;
      }
      case "Escape":
        event.preventDefault();
        close();
        triggerRef.current?.focus();
        break;
      default:
        break;
    }
  };

  let flatIndex = -1;
  const renderOption = (option: SelectOption<V>) => {
    flatIndex += 1;
    const index = flatIndex;
    const isSelected = option.value === value;
    return (
      <li
        key={option.value}
        role="option"
        aria-selected={isSelected}
        aria-disabled={option.disabled ? true : undefined}
        data-value={option.value}
        className={`dvz-select-option${index === highlight ? " highlighted" : ""}`}
        onMouseEnter={() => !option.disabled && setHighlight(index)}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => choose(option)}
      >
        <span className="dvz-select-check">{isSelected ? "✓" : ""}</span>
        <span>{option.label}</span>
        {option.badge ? <span className="dvz-select-badge">{option.badge}</span> : null}
      </li>
    );
  };

  return (
    <div ref={rootRef} className={`dvz-select${props.className ? ` ${props.className}` : ""}`} onKeyDown={onKeyDown} data-testid={props.testId} data-open={open ? "true" : "false"}>
      <button
        ref={triggerRef}
        type="button"
        className="dvz-select-trigger"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={props["aria-label"]}
        onClick={() => (open ? close() : openList())}
      >
        {selected ? <span>{selected.shortLabel ?? selected.label}</span> : <span className="dvz-select-placeholder">{props.placeholder ?? t("common.select")}</span>}
        <span aria-hidden="true">▾</span>
      </button>
      {open ? (
        <ul className="dvz-select-list" role="listbox" id={listId}>
          {withSearch ? (
            <li role="presentation">
              <input
                ref={searchRef}
                className="dvz-select-search"
                value={query}
                placeholder={t("common.search")}
                spellCheck={false}
                autoCorrect="off"
                autoCapitalize="off"
                autoComplete="off"
                onChange={(event) => setQuery(event.target.value)}
              />
            </li>
          ) : null}
          {visible.length === 0 ? <li className="dvz-select-empty">{t("common.noMatchingOptions")}</li> : null}
          {visibleItems.map((item) =>
            isGroup(item) ? (
              <li key={`group:${item.label}`} role="presentation">
                <div className="dvz-select-group">{item.label}</div>
                <ul role="group" style={{ listStyle: "none", margin: 0, padding: 0 }}>
                  {item.options.map(renderOption)}
                </ul>
              </li>
            ) : (
              renderOption(item)
            ),
          )}
        </ul>
      ) : null}
    </div>
  );
}
