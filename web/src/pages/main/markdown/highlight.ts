// Code-block highlighting through lowlight with a small set of languages.
import type { Element, Root } from "hast";
import { toText } from "hast-util-to-text";
import { createLowlight } from "lowlight";
import bash from "highlight.js/lib/languages/bash";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { visit } from "unist-util-visit";

const lowlight = createLowlight({ bash, cpp, css, go, java, javascript, json, markdown, python, rust, sql, typescript, xml, yaml });

function languageOf(node: Element): string | null {
  const classes = node.properties?.["className"];
  if (!Array.isArray(classes)) return null;
  for (const c of classes) {
    const name = String(c);
    if (name.startsWith("language-")) return name.slice("language-".length).toLowerCase();
  }
  return null;
}

// Highlights <pre><code class="language-x"> blocks of registered languages;
// other blocks stay plain text.
export function rehypeCodeHighlight() {
  return (tree: Root) => {
    visit(tree, "element", (node: Element, _index, parent) => {
      if (node.tagName !== "code" || !parent || (parent as Element).tagName !== "pre") return;
      const lang = languageOf(node);
      if (!lang || !lowlight.registered(lang)) return;
      const result = lowlight.highlight(lang, toText(node, { whitespace: "pre" }));
      node.children = result.children as Element["children"];
      const classes = Array.isArray(node.properties["className"]) ? node.properties["className"] : [];
      node.properties["className"] = [...classes, "hljs"];
    });
  };
}
