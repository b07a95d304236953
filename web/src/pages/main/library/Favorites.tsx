import { useEffect, useRef, useState, type DragEvent } from "react";
import { t } from "../../../runtime/i18n";
import { MEMORY_NOTE_RENAMED, MEMORY_STATE, type MemoryNavigation } from "../shell/memoryNav";
import type { PageId } from "../shell/types";
import { useNoteList } from "./notes";
import { DOC_TYPE, dropPin, droppedKey, favouriteRows, insertionIndex, PIN_PREFIX, PIN_TYPE, readPins, renamePin, storePins, type FavouriteRow } from "./pins";

function safeStorage() {
  try {
    return window.localStorage;
  } catch {
    return { getItem: () => null, setItem: () => undefined };
  }
}

function dragImage(event: DragEvent, label: string, offset: number) {
  const ghost = document.createElement("div");
  ghost.className = "drag-ghost";
  ghost.textContent = label;
  document.body.append(ghost);
  event.dataTransfer.setDragImage(ghost, offset, offset);
  window.setTimeout(() => ghost.remove(), 0);
}

export { dragImage };

export function rowLabel(row: FavouriteRow): string {
  if (row.kind === "style") return t("library.style");
  if (row.kind === "dict") return t("library.dictionary");
  if (row.note?.always_load_role === "business_faq") return "FAQ";
  return row.note?.title || t("library.untitled");
}

export function rowIcon(row: FavouriteRow): string {
  if (row.kind === "style") return "✎";
  if (row.kind === "dict") return "Aa";
  if (row.note?.always_load_role === "about_me") return "◉";
  if (row.note?.always_load_role === "business_faq") return "?";
  return "▤";
}

export function Favorites(props: { page: PageId; openKnowledge(detail: MemoryNavigation): void }) {
  const [pins, setPins] = useState<string[]>(() => readPins(safeStorage()));
  const { notes } = useNoteList("Favorites");
  const [state, setState] = useState<{ view?: string; itemId?: string | null }>({ view: "me", itemId: null });
  const [mark, setMark] = useState<number | null>(null);
  const [menu, setMenu] = useState<{ key: string; x: number; y: number } | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const update = (next: string[]) => {
    setPins(next);
    storePins(safeStorage(), next);
  };
  const pinsRef = useRef(pins);
  pinsRef.current = pins;

  useEffect(() => {
    const onState = (e: Event) => setState(((e as CustomEvent).detail ?? {}) as { view?: string; itemId?: string | null });
    const onRename = (e: Event) => {
      const d = ((e as CustomEvent).detail ?? {}) as { oldId?: unknown; newId?: unknown };
      if (typeof d.oldId !== "string" || typeof d.newId !== "string" || d.oldId === d.newId) return;
      const next = renamePin(pinsRef.current, d.oldId, d.newId);
      if (next !== pinsRef.current) update(next);
    };
    window.addEventListener(MEMORY_STATE, onState);
    window.addEventListener(MEMORY_NOTE_RENAMED, onRename);
    return () => {
      window.removeEventListener(MEMORY_STATE, onState);
      window.removeEventListener(MEMORY_NOTE_RENAMED, onRename);
    };
  }, []);
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const timer = window.setTimeout(() => {
      document.addEventListener("click", close);
      document.addEventListener("contextmenu", close);
    }, 0);
    return () => {
      window.clearTimeout(timer);
      document.removeEventListener("click", close);
      document.removeEventListener("contextmenu", close);
    };
  }, [menu]);

  const rows = favouriteRows(pins, notes);
  const accepts = (e: DragEvent) => [PIN_TYPE, DOC_TYPE, "text/plain"].some((type) => e.dataTransfer.types.includes(type));
  const indexAt = (y: number) => {
    const items = [...(listRef.current?.querySelectorAll<HTMLElement>("[data-pin]") ?? [])];
    return insertionIndex(items.map((el) => { const r = el.getBoundingClientRect(); return r.top + r.height / 2; }), y);
  };
  const onKnowledge = props.page === "dictionary";
  const active = (row: FavouriteRow) =>
    onKnowledge && (row.kind === "note" ? state.itemId === row.key : !state.itemId && state.view === (row.kind === "style" ? "me" : "dict"));

  return (
    <div className="favorites" data-testid="favorites">
      <div className="favorites-title">{t("library.favorites")}</div>
      <div
        className="favorites-list"
        ref={listRef}
        data-testid="favorites-list"
        onDragOver={(e) => {
          if (!accepts(e)) return;
          e.preventDefault();
          e.dataTransfer.dropEffect = e.dataTransfer.types.includes(PIN_TYPE) ? "move" : "copy";
          setMark(indexAt(e.clientY));
        }}
        onDragLeave={(e) => {
          if (!listRef.current?.contains(e.relatedTarget as Node | null)) setMark(null);
        }}
        onDrop={(e) => {
          e.preventDefault();
          const index = indexAt(e.clientY);
          setMark(null);
          const key = droppedKey((type) => e.dataTransfer.getData(type));
          if (!key) return;
          const next = dropPin(pins, rows.map((r) => r.key), key, index);
          if (next !== pins) update(next);
        }}
      >
        {rows.map((row, i) => (
          <div key={row.key} className="favorite-slot">
            {mark === i ? <div className="drop-line" data-testid="drop-line"><i /></div> : null}
            <button
              type="button"
              draggable
              data-pin={row.key}
              data-testid="favorite-row"
              className={`sidebar-entry favorite-row${active(row) ? " active" : ""}`}
              title={rowLabel(row)}
              onClick={() => props.openKnowledge(row.kind === "style" ? { view: "me" } : row.kind === "dict" ? { view: "dict" } : { view: "topics", itemId: row.key })}
              onContextMenu={(e) => {
                e.preventDefault();
                e.stopPropagation();
                setMenu({ key: row.key, x: e.clientX, y: e.clientY });
              }}
              onDragStart={(e) => {
                e.dataTransfer.setData(PIN_TYPE, row.key);
                e.dataTransfer.setData("text/plain", PIN_PREFIX + row.key);
                e.dataTransfer.effectAllowed = "move";
                dragImage(e, rowLabel(row), 12);
              }}
            >
              <span className="favorite-icon">{rowIcon(row)}</span>
              <span className="favorite-label">{rowLabel(row)}</span>
            </button>
          </div>
        ))}
        {mark !== null && mark >= rows.length ? <div className="drop-line" data-testid="drop-line"><i /></div> : null}
      </div>
      {menu ? (
        <div className="favorite-menu" role="menu" style={{ left: menu.x, top: menu.y }} data-testid="favorite-menu">
          <button type="button" role="menuitem" onClick={() => { update(pins.filter((k) => k !== menu.key)); setMenu(null); }}>{t("library.removeFromSidebar")}</button>
        </div>
      ) : null}
    </div>
  );
}
