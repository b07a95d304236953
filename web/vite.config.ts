import { createHash } from "node:crypto";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";

// The application's own page scheme: pages are served from it by the desktop
// shell, so the policy names it beside 'self'.
const PAGE_SCHEME = "dovize:";

function sha256Source(text: string): string {
  return `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;
}

// Every page carries a strict content-security policy: scripts and styles
// only from the application itself, plus the hashes of the page's own inline
// blocks (the pre-paint script and the shell style).
export function contentSecurityPolicy(html: string): string {
  const scripts = [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => sha256Source(m[1] ?? ""));
  const styles = [...html.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => sha256Source(m[1] ?? ""));
  return [
    `default-src 'self' ${PAGE_SCHEME}`,
    `script-src 'self' ${PAGE_SCHEME} ${scripts.join(" ")}`.trim(),
    `style-src 'self' ${PAGE_SCHEME} ${styles.join(" ")}`.trim(),
    `img-src 'self' ${PAGE_SCHEME} data: blob:`,
    // Recordings and the test audio are played from blob addresses.
    `media-src 'self' ${PAGE_SCHEME} blob:`,
    `font-src 'self' ${PAGE_SCHEME} data:`,
    `connect-src 'self' ${PAGE_SCHEME}`,
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

function cspPlugin(): Plugin {
  return {
    name: "dovize-csp",
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const meta = `<meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy(html)}" />`;
        return html.replace(/<head>/, `<head>\n    ${meta}`);
      },
    },
  };
}

const edition = process.env.DOVIZE_EDITION === "cn" ? "cn" : "intl";
const locale = edition === "intl" || process.env.DOVIZE_LOCALE === "en" ? "en" : "zh-CN";
// The shipped pages are the public flavour; DOVIZE_INTERFACE_FLAVOUR=internal
// builds the team's own.
const flavour = process.env.DOVIZE_INTERFACE_FLAVOUR === "internal" ? "internal" : "public";

export default defineConfig({
  base: "/",
  publicDir: "public",
  define: {
    __DOVIZE_EDITION__: JSON.stringify(edition),
    __DOVIZE_LOCALE__: JSON.stringify(locale),
    __DOVIZE_FLAVOUR__: JSON.stringify(flavour),
  },
  plugins: [cspPlugin()],
  build: {
    outDir: process.env.DOVIZE_WEB_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // The largest chunk is the note editor's (the editor kit), which loads
    // only when an editor is first shown.
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, "index.html"),
        overlay: resolve(import.meta.dirname, "overlay.html"),
        notification: resolve(import.meta.dirname, "notification.html"),
        "tray-menu": resolve(import.meta.dirname, "tray-menu.html"),
        "agent-log": resolve(import.meta.dirname, "agent-log.html"),
      },
      output: {
        // One chunk shared by every page: the interface library, the command
        // and event wrappers, the text tables and the theme. Other packages
        // (the Markdown renderer, the editor kit) travel with the chunks of
        // the pages that load them.
        manualChunks(id: string) {
          if (/\/node_modules\/(react|react-dom|scheduler)\//.test(id) || id.includes("/src/runtime/") || id.includes("/src/locales/") || id.includes("vite/")) {
            return "shared";
          }
          return undefined;
        },
      },
    },
  },
});
