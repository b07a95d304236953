// Fails the build when a literal text key used in the page code is missing
// from the English text table.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const KEY_CALL = /(?<![\w$.])t\(\s*(["'`])([A-Za-z0-9_.]+)\1\s*[,)]/g;

export function literalKeys(source) {
  return [...source.matchAll(KEY_CALL)].map((m) => m[2]);
}

export function hasText(table, key) {
  let node = table;
  for (const part of key.split(".")) {
    if (node === null || typeof node !== "object" || !Object.prototype.hasOwnProperty.call(node, part)) return false;
    node = node[part];
  }
  return typeof node === "string";
}

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourceFiles(path));
    else if (/\.(ts|tsx)$/.test(name) && !/\.d\.ts$/.test(name)) out.push(path);
  }
  return out;
}

// Returns "file: key" for every literal key the table lacks.
export function missingKeys(srcDir, table) {
  const missing = [];
  for (const file of sourceFiles(srcDir)) {
    for (const key of literalKeys(readFileSync(file, "utf8"))) {
      if (!hasText(table, key)) missing.push(`${relative(srcDir, file)}: ${key}`);
    }
  }
  return missing;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const root = join(fileURLToPath(import.meta.url), "..", "..");
  const srcDir = process.argv[2] ?? join(root, "src");
  const table = JSON.parse(readFileSync(process.argv[3] ?? join(root, "src", "locales", "en.json"), "utf8"));
  const missing = missingKeys(srcDir, table);
  if (missing.length) {
    console.error(`text keys missing from the English table:\n  ${missing.join("\n  ")}`);
    process.exit(1);
  }
}
