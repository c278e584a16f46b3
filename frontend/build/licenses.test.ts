/// <reference types="node" />
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { debianLicenseName, npmComponents } from "./licenses";

let dir: string | null = null;
afterEach(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  dir = null;
});

function pkg(root: string, name: string, json: Record<string, unknown>, files: Record<string, string> = {}) {
  const d = path.join(root, name);
  fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(path.join(d, "package.json"), JSON.stringify({ name, ...json }));
  for (const [f, text] of Object.entries(files)) fs.writeFileSync(path.join(d, f), text);
}

describe("licence list", () => {
  it("follows run-time dependencies only, once each, with their licence files", () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), "licenses-"));
    pkg(dir, "app-lib", { version: "1.0.0", license: "MIT", dependencies: { "@scope/dep": "^2", shared: "1" }, devDependencies: { tool: "1" } }, { LICENSE: "MIT text" });
    pkg(dir, "@scope/dep", { version: "2.1.0", license: { type: "BSD-3-Clause" }, dependencies: { shared: "1" } }, { "LICENSE.md": "BSD text", "COPYING": "more" });
    pkg(dir, "shared", { version: "0.1.0" });
    pkg(dir, "tool", { version: "9.9.9", license: "GPL-3.0" }, { LICENSE: "GPL" });
    const list = npmComponents(dir, ["app-lib", "missing-pkg"]);
    expect(list.map((c) => [c.name, c.version, c.license])).toEqual([
      ["app-lib", "1.0.0", "MIT"],
      ["@scope/dep", "2.1.0", "BSD-3-Clause"],
      ["shared", "0.1.0", "see text"],
    ]);
    expect(list[1].text).toBe("more\n\nBSD text");
    expect(list[2].text).toBe("");
  });

  it.each([
    ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\nFiles: *\nLicense: Expat\n Permission is hereby granted", "Expat"],
    ["This package was debianized by someone.\n\nLicense:\n\n  This library is free software", "see text"],
    ["", "see text"],
  ])("the licence name of a Debian copyright file %#", (text, name) => {
    expect(debianLicenseName(text)).toBe(name);
  });
});
