// The note editor's field: an empty frame in its loading look until the
// editor's own chunk has loaded. A field that has not been shown yet (on a
// page kept hidden since start-up) stays that frame: the editor, and its
// chunk, come with the first show.
import { lazy, Suspense } from "react";
import type { KnowledgeMarkdownEditorProps } from "./KnowledgeMarkdownEditor";

const KnowledgeMarkdownEditor = lazy(() => import("./KnowledgeMarkdownEditor"));

export function MarkdownField({ shown = true, ...props }: KnowledgeMarkdownEditorProps & { shown?: boolean }) {
  const frame = <div className={`dvz-editor loading${props.className ? ` ${props.className}` : ""}`} data-testid="markdown-editor" data-ready="false" style={{ opacity: 0.72, minHeight: 80 }} />;
  if (!shown) return frame;
  return (
    <Suspense fallback={frame}>
      <KnowledgeMarkdownEditor {...props} />
    </Suspense>
  );
}
