// Note summaries as list_notes gives them, and the list kept fresh by
// memory-changed and window focus with only the latest answer applied.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke } from "../../../runtime/ipc";
import { useEvent } from "../../../runtime/useEvent";

export interface NoteSummary {
  id: string;
  title: string;
  type: string;
  updated_at: string;
  description?: string | null;
  body_preview?: string;
  heading_titles?: string[];
  always_load_role?: "about_me" | "business_faq" | null;
}

export const CORE_TYPES = ["style", "user", "preference", "dictionary"];

export function knowledgeNotes(list: unknown): NoteSummary[] {
  if (!Array.isArray(list)) return [];
  return list.filter((n) => n && typeof n === "object" && typeof (n as NoteSummary).id === "string" && !CORE_TYPES.includes((n as NoteSummary).type)) as NoteSummary[];
}

// reload answers with the list it read (null when a newer reload overtook
// it or the read failed): the state it sets reaches the component only with
// its next render.
export function useNoteList(tag: string): { notes: NoteSummary[]; loaded: boolean; reload(): Promise<NoteSummary[] | null> } {
  const [notes, setNotes] = useState<NoteSummary[]>([]);
  const [loaded, setLoaded] = useState(false);
  const seq = useRef(0);
  const reload = useCallback(async (): Promise<NoteSummary[] | null> => {
    const mine = ++seq.current;
    try {
      const list = await invoke<unknown>("list_notes");
      if (mine !== seq.current) return null;
      const read = knowledgeNotes(list);
      setNotes(read);
      setLoaded(true);
      return read;
    } catch (e) {
      console.error(`[${tag}] list_notes failed:`, errorText(e));
      return null;
    }
  }, [tag]);
  useEffect(() => {
    void reload();
    const onFocus = () => void reload();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [reload]);
  useEvent("memory-changed", () => void reload());
  return { notes, loaded, reload };
}
