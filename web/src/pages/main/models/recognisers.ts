// The built-in speech recognisers, as the back end answers them
// (`get_asr_provider_catalogue`) in the Models page's order: names, card
// group and badges, the settings section a form edits with its fields and
// their placeholders, the vendor the speed test credits, the endpoint written
// with the section, key and documentation pages, the default model and the
// preset models. The window reads them once; until the answer is in (or
// when the call fails) the table is empty.
import { useEffect, useState } from "react";
import { pick } from "../../../runtime/i18n";
import { invoke } from "../../../runtime/ipc";

export interface RecogniserModel {
  id: string;
  name: string;
  recommended: boolean;
}

export interface Recogniser {
  id: string;
  name: string;
  name_zh: string;
  group: "main" | "more";
  badges: Array<"recommended" | "local">;
  // The maker's service, for signed-in users.
  member: boolean;
  // The `asr` key of the section its form edits; null without a form of its own.
  section: string | null;
  // The keys its form edits in that section.
  fields: string[];
  placeholders: Record<string, string>;
  vendor_credit: string | null;
  fixed_endpoint: string | null;
  help_url: string | null;
  docs_url: string | null;
  default_model: string;
  models: RecogniserModel[];
}

export class Recognisers {
  readonly list: readonly Recogniser[];
  constructor(list: readonly Recogniser[] = []) {
    this.list = list;
  }
  find(id: string | undefined): Recogniser | undefined {
    return this.list.find((r) => r.id === id);
  }
  // The section of a recogniser with a form of its own.
  section(id: string | undefined): string | undefined {
    return this.find(id)?.section ?? undefined;
  }
}

export const NO_RECOGNISERS = new Recognisers();

// The name in the build's edition.
export function recogniserName(r: Recogniser): string {
  return pick(r.name_zh, r.name);
}

let loaded: Recognisers | null = null;
let loading: Promise<Recognisers> | null = null;

// The table, asked for once per window (again after a failed call).
export function loadRecognisers(): Promise<Recognisers> {
  loading ??= invoke<unknown>("get_asr_provider_catalogue").then(
    (value) => {
      loaded = new Recognisers(Array.isArray(value) ? (value as Recogniser[]) : []);
      return loaded;
    },
    (error) => {
      console.error("[Models] get_asr_provider_catalogue failed:", typeof error === "string" ? error : "");
      loading = null;
      return NO_RECOGNISERS;
    },
  );
  return loading;
}

export function useRecognisers(): Recognisers {
  const [table, setTable] = useState<Recognisers>(loaded ?? NO_RECOGNISERS);
  useEffect(() => {
    let live = true;
    void loadRecognisers().then((t) => {
      if (live) setTable(t);
    });
    return () => {
      live = false;
    };
  }, []);
  return table;
}
