import { resolve } from "node:path";
import { defineConfig } from "vite";

export default defineConfig({
  root: import.meta.dirname,
  base: "/",
  logLevel: "error",
  define: {
    __DOVIZE_EDITION__: JSON.stringify("intl"),
    __DOVIZE_LOCALE__: JSON.stringify("en"),
  },
  build: {
    outDir: process.env.DOVIZE_HARNESS_OUT_DIR ?? resolve(import.meta.dirname, "dist"),
    emptyOutDir: true,
    target: "es2022",
    reportCompressedSize: false,
    rollupOptions: { input: { controls: resolve(import.meta.dirname, "controls.html") } },
  },
});
