// The download state of the three on-device models, kept while the page lives.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../../runtime/ipc";
import { useEvent } from "../../../runtime/useEvent";
import { initialState, LOCAL_MODELS, NONE, stageState, type DownloadStateAnswer, type LocalModelState, type ModelStatusAnswer } from "./download";

const log = (what: string) => (e: unknown) => console.error(`[Models] ${what} failed:`, typeof e === "string" ? e : "");

export type LocalStates = Record<string, LocalModelState>;

export interface LocalModels {
  states: LocalStates;
  download(model: string, source: string): Promise<void>;
  pause(): Promise<void>;
  cancel(model: string): Promise<void>;
  remove(model: string): Promise<void>;
}

export function useLocalModels(): LocalModels {
  const [states, setStates] = useState<LocalStates>(() => Object.fromEntries(LOCAL_MODELS.map((m) => [m, NONE])));
  const alive = useRef(true);
  const set = useCallback((model: string, next: LocalModelState | ((s: LocalModelState) => LocalModelState)) => {
    setStates((all) => ({ ...all, [model]: typeof next === "function" ? next(all[model] ?? NONE) : next }));
  }, []);
  useEffect(() => {
    alive.current = true;
    for (const model of LOCAL_MODELS) {
      void (async () => {
        try {
          const status = await invoke<ModelStatusAnswer>("check_model_status", { modelType: model });
          let download: DownloadStateAnswer | null = null;
          if (!status?.downloaded) download = await invoke<DownloadStateAnswer>("get_model_download_state").catch(() => null);
          if (alive.current) set(model, initialState(model, status, download));
        } catch (e) {
          log("model status")(e);
        }
      })();
    }
    return () => {
      alive.current = false;
    };
  }, [set]);
  useEvent<{ modelType?: string; stage?: string; progress?: number }>("model-download-status", ({ payload }) => {
    if (!payload || typeof payload.stage !== "string") return;
    const targets = payload.modelType ? [payload.modelType] : [...LOCAL_MODELS];
    for (const model of targets) {
      if (!LOCAL_MODELS.includes(model as (typeof LOCAL_MODELS)[number])) continue;
      set(model, (s) => stageState(payload.stage as string, payload.progress, s) ?? s);
    }
  });
  const download = useCallback(
    async (model: string, source: string) => {
      set(model, (s) => ({ status: "downloading", pct: s.pct }));
      try {
        await invoke("start_model_download", { modelType: model, source });
      } catch (e) {
        log("start_model_download")(e);
        set(model, (s) => ({ status: "error", pct: s.pct }));
      }
    },
    [set],
  );
  const pause = useCallback(async () => {
    await invoke("pause_model_download").catch(log("pause_model_download"));
  }, []);
  const cancel = useCallback(
    async (model: string) => {
      try {
        await invoke("cancel_model_download", { modelType: model });
        set(model, NONE);
      } catch (e) {
        log("cancel_model_download")(e);
      }
    },
    [set],
  );
  const remove = useCallback(
    async (model: string) => {
      await invoke("delete_model", { modelType: model });
      set(model, NONE);
    },
    [set],
  );
  return { states, download, pause, cancel, remove };
}
