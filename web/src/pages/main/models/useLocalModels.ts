// The download state of the three on-device models, kept while the page lives.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../../runtime/ipc";
import { useEvent } from "../../../runtime/useEvent";
import { initialState, LOCAL_MODELS, missingFiles, NONE, stageState, type DownloadStateAnswer, type LocalModelState, type MissingFiles, type ModelStatusAnswer } from "./download";

// How the back end's download error for absent companion files begins.
const MISSING_FILES_ERROR = "Missing required file";

const log = (what: string) => (e: unknown) => console.error(`[Models] ${what} failed:`, typeof e === "string" ? e : "");

export type LocalStates = Record<string, LocalModelState>;

export interface LocalModels {
  states: LocalStates;
  // Per model, the files this build cannot download (SenseVoice's companions).
  missing: Record<string, MissingFiles | null>;
  // Per model, whether its last download failed for want of those files.
  failedForFiles: Record<string, boolean>;
  // Reads the model's status again (after the user put files in place).
  recheck(model: string): Promise<void>;
  download(model: string, source: string): Promise<void>;
  pause(): Promise<void>;
  cancel(model: string): Promise<void>;
  remove(model: string): Promise<void>;
}

export function useLocalModels(): LocalModels {
  const [states, setStates] = useState<LocalStates>(() => Object.fromEntries(LOCAL_MODELS.map((m) => [m, NONE])));
  const [missing, setMissing] = useState<Record<string, MissingFiles | null>>({});
  const [failedForFiles, setFailedForFiles] = useState<Record<string, boolean>>({});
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
          if (!alive.current) return;
          set(model, initialState(model, status, download));
          setMissing((all) => ({ ...all, [model]: missingFiles(status) }));
        } catch (e) {
          log("model status")(e);
        }
      })();
    }
    return () => {
      alive.current = false;
    };
  }, [set]);
  const recheck = useCallback(
    async (model: string) => {
      try {
        const status = await invoke<ModelStatusAnswer>("check_model_status", { modelType: model });
        if (!alive.current) return;
        setMissing((all) => ({ ...all, [model]: missingFiles(status) }));
        if (status?.downloaded) set(model, { status: "ready", pct: 100 });
      } catch (e) {
        log("model status")(e);
      }
    },
    [set],
  );
  useEvent<{ modelType?: string; stage?: string; progress?: number; error?: string | null }>("model-download-status", ({ payload }) => {
    if (!payload || typeof payload.stage !== "string") return;
    const targets = payload.modelType ? [payload.modelType] : [...LOCAL_MODELS];
    for (const model of targets) {
      if (!LOCAL_MODELS.includes(model as (typeof LOCAL_MODELS)[number])) continue;
      set(model, (s) => stageState(payload.stage as string, payload.progress, s) ?? s);
      if (payload.stage === "error") setFailedForFiles((all) => ({ ...all, [model]: typeof payload.error === "string" && payload.error.startsWith(MISSING_FILES_ERROR) }));
      // A failed download may have failed for want of the companion files.
      if (payload.stage === "error" || payload.stage === "completed") void recheck(model);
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
  return { states, missing, failedForFiles, recheck, download, pause, cancel, remove };
}
