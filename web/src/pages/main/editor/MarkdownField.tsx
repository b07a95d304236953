// The note editor's field: an empty frame in its loading look until the
// editor's own chunk has loaded.
import { lazy, Suspense } from "react";
import type { KnowledgeMarkdownEditorProps } from "./KnowledgeMarkdownEditor";

const KnowledgeMarkdownEditor = lazy(() => import("./KnowledgeMarkdownEditor"));

export function MarkdownField(props: KnowledgeMarkdownEditorProps) {
  return (
    <Suspense fallback={<div className={`dvz-editor loading${props.className ? ` ${props.className}` : ""}`} data-testid="markdown-editor" data-ready="false" style={{ opacity: 0.72, minHeight: 80 }} />}>
      <KnowledgeMarkdownEditor {...props} />
    </Suspense>
  );
}
