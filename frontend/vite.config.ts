import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { licensesPlugin } from "./build/licenses.ts";

// Dates in the tests are read where local and UTC days differ; workers
// inherit the zone from here.
process.env.TZ = "America/New_York";

const here = fileURLToPath(new URL(".", import.meta.url));
const version: string = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")).version;

export default defineConfig({
  plugins: [react(), licensesPlugin(here)],
  base: "/",
  define: {
    __FARROWLUNE_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Served from a custom scheme under a strict content security policy:
    // no inline scripts, no eval.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "build/**/*.test.ts"],
    // The suite runs beside the native builds; a window-sized test that takes
    // 1 s alone can take several on a machine that busy.
    testTimeout: 15000,
  },
});
