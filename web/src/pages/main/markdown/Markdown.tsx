// Markdown of model replies and notes: GFM, highlighted code, no raw HTML
// (it stays text), links limited to the web and to knowledge notes, and no
// picture fetched from anywhere.
import { useMemo, useRef, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { t } from "../../../runtime/i18n";
import { classifyLink, isWebLink, safeUrl, type LinkAction } from "../chat/logic";
import { rehypeCodeHighlight } from "./highlight";
import "./markdown.css";

export interface MarkdownProps {
  text: string;
  // With the link's text, the preview's fallback title.
  onLink(action: LinkAction, label?: string): void;
}

function textOf(children: ReactNode): string {
  if (typeof children === "string" || typeof children === "number") return String(children);
  if (Array.isArray(children)) return children.map(textOf).join("");
  if (children && typeof children === "object" && "props" in children) return textOf((children as { props: { children?: ReactNode } }).props.children);
  return "";
}

export function Markdown(props: MarkdownProps) {
  // The same components at every drawing: new ones would be new element
  // types, and React would draw the links anew each time, taking the focus
  // from a link (the one that opened the preview, which gives it back).
  const onLink = useRef(props.onLink);
  onLink.current = props.onLink;
  const components = useMemo<Components>(() => ({
    a({ href, children }) {
      const label = textOf(children);
      const action = classifyLink(href, label);
      return (
        <a
          href={action.kind === "none" ? undefined : href || undefined}
          className={`md-link md-link-${action.kind}`}
          title={action.kind === "note" ? t("chat.viewKnowledgeFile") : undefined}
          onClick={(event) => {
            event.preventDefault();
            onLink.current(action, label);
          }}
        >
          {children}
        </a>
      );
    },
    img({ src, alt }) {
      const source = typeof src === "string" ? src : "";
      if (isWebLink(source)) {
        return (
          <a href={source} className="md-link md-link-web md-image-link" onClick={(event) => { event.preventDefault(); onLink.current({ kind: "web", url: source }); }}>
            {alt || source}
          </a>
        );
      }
      return <span className="md-image-text">{`[${alt || t("chat.imageUnavailable")}]`}</span>;
    },
  }), []);
  return (
    <div className="markdown-body">
      <ReactMarkdown remarkPlugins={[remarkGfm]} rehypePlugins={[rehypeCodeHighlight]} urlTransform={safeUrl} components={components}>
        {props.text}
      </ReactMarkdown>
    </div>
  );
}

export default Markdown;
