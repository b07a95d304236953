// Plays WAV bytes from the back end through a gain stage of 1.8.
export const PLAYBACK_GAIN = 1.8;

export function toBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  throw new Error("audio bytes expected");
}

export interface Playback {
  stop(): void;
  ended: Promise<void>;
}

export async function playWav(value: unknown): Promise<Playback> {
  const bytes = toBytes(value);
  const blob = new Blob([bytes.slice().buffer], { type: "audio/wav" });
  const url = URL.createObjectURL(blob);
  const audio = new Audio(url);
  let context: AudioContext | null = null;
  const Ctx = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  if (Ctx) {
    context = new Ctx();
    const source = context.createMediaElementSource(audio);
    const gain = context.createGain();
    gain.gain.value = PLAYBACK_GAIN;
    source.connect(gain).connect(context.destination);
  } else {
    audio.volume = 1;
  }
  let finished = false;
  let resolveEnded: () => void = () => undefined;
  const ended = new Promise<void>((resolve) => (resolveEnded = resolve));
  const release = () => {
    if (finished) return;
    finished = true;
    audio.pause();
    audio.removeAttribute("src");
    URL.revokeObjectURL(url);
    void context?.close().catch(() => undefined);
    resolveEnded();
  };
  audio.addEventListener("ended", release);
  audio.addEventListener("error", release);
  try {
    await audio.play();
  } catch (error) {
    release();
    throw error;
  }
  return { stop: release, ended };
}
