import { describe, expect, it } from "vitest";
import { iconFor } from "./Icon";

// Every view's source, to find the icon names written in code.
const sources = import.meta.glob(["../**/*.tsx", "!../**/*.test.tsx"], { query: "?raw", import: "default", eager: true }) as Record<
  string,
  string
>;

function literalNames(): Map<string, string> {
  const found = new Map<string, string>();
  // Quoted names, leaving out what a condition compares against.
  const quoted = /(?<![=!]==?\s*)"([A-Za-z0-9_ -]+)"/g;
  for (const [file, text] of Object.entries(sources)) {
    const spots = [
      ...[...text.matchAll(/<Icon\b[^>]*?\b(?:name|fallback)=(\{[^}]*\}|"[^"]*")/g)].map((m) => m[1]),
      ...[...text.matchAll(/\bicon:\s*("[^"]*")/g)].map((m) => m[1]),
    ];
    for (const spot of spots) for (const m of spot.matchAll(quoted)) found.set(m[1], file);
  }
  return found;
}

describe("icons written in code", () => {
  it("ship with the bundle, so no view waits for the icon table to draw them", () => {
    const names = literalNames();
    expect(names.size).toBeGreaterThan(10);
    const missing = [...names].filter(([name]) => !iconFor(name)).map(([name, file]) => `${name} (${file})`);
    expect(missing).toEqual([]);
  });
});
