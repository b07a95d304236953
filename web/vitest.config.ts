import { defineConfig } from "vitest/config";

export default defineConfig({
  define: {
    __DOVIZE_EDITION__: JSON.stringify("intl"),
    __DOVIZE_LOCALE__: JSON.stringify("en"),
    __DOVIZE_FLAVOUR__: JSON.stringify("public"),
  },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
  },
});
