import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import { contentSecurityPolicy } from "../vite.config";

// The pages' own policy, so a test sees what the embedded pages may load.
function cspPlugin(): Plugin {
  return {
    name: "dovize-harness-csp",
    transformIndexHtml: {
      order: "post",
      handler: (html) => html.replace(/<head>/, `<head>\n    <meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy(html)}" />`),
    },
  };
}

export default defineConfig({
  root: import.meta.dirname,
  base: "/",
  logLevel: "error",
  define: {
    __DOVIZE_EDITION__: JSON.stringify("intl"),
    __DOVIZE_LOCALE__: JSON.stringify("en"),
    __DOVIZE_FLAVOUR__: JSON.stringify("public"),
  },
  plugins: [cspPlugin()],
  build: {
    outDir: process.env.DOVIZE_HARNESS_OUT_DIR ?? resolve(import.meta.dirname, "dist"),
    emptyOutDir: true,
    target: "es2022",
    reportCompressedSize: false,
    rollupOptions: { input: { controls: resolve(import.meta.dirname, "controls.html"), editor: resolve(import.meta.dirname, "editor.html") } },
  },
});
