// Screenshot thumbnails of a ZI Vavev record and the zoomable preview they open.
import { useEffect, useState } from "react";
import { useDialog } from "../../../controls";
import { t } from "../../../runtime/i18n";
import { errorText, invoke } from "../../../runtime/ipc";
import { toBytes } from "../shell/audio";
import { clampZoom, doubleClickZoom, wheelZoom } from "./zoom";

// Loads one screenshot as an object address; null while loading, "failed" on failure.
function useScreenshot(path: string): string | null | "failed" {
  const [url, setUrl] = useState<string | null | "failed">(null);
  useEffect(() => {
    let stale = false;
    let made: string | null = null;
    setUrl(null);
    invoke<unknown>("get_screenshot_image", { screenshotPath: path }).then(
      (bytes) => {
        if (stale) return;
        try {
          const data = toBytes(bytes);
          if (!data.length) throw new Error("empty image");
          made = URL.createObjectURL(new Blob([data as BlobPart], { type: "image/jpeg" }));
          setUrl(made);
        } catch (e) {
          console.error("[Home] screenshot failed:", errorText(e));
          setUrl("failed");
        }
      },
      (e) => {
        if (stale) return;
        console.error("[Home] screenshot failed:", errorText(e));
        setUrl("failed");
      },
    );
    return () => {
      stale = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [path]);
  return url;
}

function Thumb(props: { path: string; onOpen(url: string): void }) {
  const url = useScreenshot(props.path);
  // A screenshot that cannot be loaded is left out.
  if (url === "failed") return null;
  return (
    <button type="button" className="shot-thumb" data-testid="shot-thumb" data-state={url ? "ready" : "loading"} disabled={!url}
      aria-label={t("memory.episode.viewScreenshot")}
      onClick={(e) => {
        e.stopPropagation();
        if (url) props.onOpen(url);
      }}>
      {url ? <img src={url} alt="" /> : null}
    </button>
  );
}

export function ScreenshotThumbs(props: { paths: readonly string[] }) {
  const [open, setOpen] = useState<string | null>(null);
  if (!props.paths.length) return null;
  return (
    <div className="shots" data-testid="shots" onClick={(e) => e.stopPropagation()}>
      {props.paths.map((path) => <Thumb key={path} path={path} onOpen={setOpen} />)}
      {open ? <ZoomPreview url={open} onClose={() => setOpen(null)} /> : null}
    </div>
  );
}

export function ZoomPreview(props: { url: string; onClose(): void }) {
  const [scale, setScale] = useState(1);
  // Escape closes the preview only, not a dialog it was opened from.
  const dialog = useDialog({ onClose: props.onClose });
  return (
    <div className="shot-zoom-overlay" data-testid="shot-zoom" data-scale={scale.toFixed(1)} {...dialog}
      onClick={(e) => e.target === e.currentTarget && props.onClose()}
      onWheel={(e) => setScale((s) => wheelZoom(s, e.deltaY))}>
      <img src={props.url} alt="" data-testid="shot-zoom-image" style={{ transform: `scale(${clampZoom(scale)})` }}
        onDoubleClick={() => setScale((s) => doubleClickZoom(s))} />
    </div>
  );
}
