// The shell's hand-over of knowledge-page navigation: a window message,
// and the last request kept for a page that mounts after it was sent.
export interface MemoryNavigation {
  view?: "me" | "dict" | "topics";
  itemId?: string;
  action?: "add";
}

export const NAVIGATE_MEMORY = "darovorurevu:navigate-memory";
export const MEMORY_STATE = "darovorurevu:memory-state";
export const MEMORY_NOTE_RENAMED = "darovorurevu:memory-note-renamed";

let pending: MemoryNavigation | null = null;
let listening = 0;

export function sendMemoryNavigation(detail: MemoryNavigation): void {
  if (listening === 0) pending = detail;
  window.dispatchEvent(new CustomEvent(NAVIGATE_MEMORY, { detail }));
}

// The knowledge page subscribes through this and gets a request sent
// before it was there.
export function listenMemoryNavigation(handler: (detail: MemoryNavigation) => void): () => void {
  const onEvent = (event: Event) => handler(((event as CustomEvent).detail ?? {}) as MemoryNavigation);
  window.addEventListener(NAVIGATE_MEMORY, onEvent);
  listening += 1;
  if (pending) {
    const first = pending;
    pending = null;
    queueMicrotask(() => handler(first));
  }
  return () => {
    listening -= 1;
    window.removeEventListener(NAVIGATE_MEMORY, onEvent);
  };
}
