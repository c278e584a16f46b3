/// <reference types="node" />
// Build step: the open-source components that ship in the application and
// their licence texts, gathered from the installed npm packages and from the
// Debian packages' copyright files. The About tab imports the list as the
// module "virtual:farrowlune-licenses", which becomes a chunk of its own.

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import type { Plugin } from "vite";

export interface LicensedComponent {
  name: string;
  version: string;
  source: "npm" | "debian";
  license: string;
  text: string;
}

// Debian packages of the libraries the executable is built against.
export const DEBIAN_PACKAGES = [
  "libsqlite3-dev",
  "libcurl4-openssl-dev",
  "libssl-dev",
  "libcpp-httplib-dev",
  "libyaml-cpp-dev",
  "libxml2-dev",
  "libicu-dev",
  "libre2-dev",
  "libonig-dev",
  "libbrotli-dev",
  "libwebkit2gtk-4.1-dev",
  "libgtk-3-dev",
  "libglib2.0-dev",
  "libayatana-appindicator3-dev",
  "libnotify-dev",
  "libsecret-1-dev",
  "nlohmann-json3-dev",
  "libasio-dev",
];

const LICENSE_FILE = /^(licen[cs]e|copying|notice)(\.|$)/i;

function readJson(file: string): Record<string, unknown> | null {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    return null;
  }
}

function licenseText(dir: string): string {
  let names: string[] = [];
  try {
    names = fs.readdirSync(dir).filter((n) => LICENSE_FILE.test(n)).sort();
  } catch {
    return "";
  }
  return names.map((n) => fs.readFileSync(path.join(dir, n), "utf8").trim()).join("\n\n");
}

function licenseName(pkg: Record<string, unknown>): string {
  const l = pkg.license;
  if (typeof l === "string") return l;
  if (l && typeof l === "object" && typeof (l as { type?: unknown }).type === "string") return (l as { type: string }).type;
  return "see text";
}

/** The named packages and everything they depend on at run time, from one node_modules folder. */
export function npmComponents(nodeModules: string, roots: string[]): LicensedComponent[] {
  const seen = new Map<string, LicensedComponent>();
  const queue = [...roots];
  while (queue.length > 0) {
    const name = queue.shift()!;
    if (seen.has(name)) continue;
    const dir = path.join(nodeModules, name);
    const pkg = readJson(path.join(dir, "package.json"));
    if (!pkg) continue;
    seen.set(name, { name, version: String(pkg.version ?? ""), source: "npm", license: licenseName(pkg), text: licenseText(dir) });
    queue.push(...Object.keys((pkg.dependencies as Record<string, string> | undefined) ?? {}));
  }
  return [...seen.values()];
}

/** The first "License:" field of a machine-readable copyright file; free-form files have none to read. */
export function debianLicenseName(copyright: string): string {
  if (!/^Format:/m.test(copyright)) return "see text";
  const m = /^License:[ \t]*(\S.*)$/m.exec(copyright);
  return m ? m[1].trim() : "see text";
}

export function debianComponents(packages: string[]): LicensedComponent[] {
  const out: LicensedComponent[] = [];
  for (const name of packages) {
    let version: string;
    try {
      version = execFileSync("dpkg-query", ["-W", "-f=${Version}", name], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
    } catch {
      continue; // not installed here: not in this build
    }
    let text = "";
    try {
      text = fs.readFileSync(`/usr/share/doc/${name}/copyright`, "utf8").trim();
    } catch {
      // a package without its copyright file still gets listed
    }
    out.push({ name, version, source: "debian", license: debianLicenseName(text), text });
  }
  return out;
}

export function collectLicenses(frontendDir: string): LicensedComponent[] {
  const pkg = readJson(path.join(frontendDir, "package.json")) ?? {};
  const roots = Object.keys((pkg.dependencies as Record<string, string> | undefined) ?? {});
  const npm = npmComponents(path.join(frontendDir, "node_modules"), roots);
  // The embedding runtime's native library comes from npm too.
  const runtime = npmComponents(path.join(frontendDir, "..", "scripts", "runtime-deps", "node_modules"), ["onnxruntime-node"]).slice(0, 1);
  const byName = (a: LicensedComponent, b: LicensedComponent) => a.name.localeCompare(b.name);
  return [...[...npm, ...runtime].sort(byName), ...debianComponents(DEBIAN_PACKAGES).sort(byName)];
}

const ID = "virtual:farrowlune-licenses";

export function licensesPlugin(frontendDir: string): Plugin {
  let cached: string | null = null;
  return {
    name: "farrowlune-licenses",
    resolveId(id) {
      return id === ID ? `\0${ID}` : null;
    },
    load(id) {
      if (id !== `\0${ID}`) return null;
      cached ??= `export default ${JSON.stringify(collectLicenses(frontendDir))};`;
      return cached;
    },
  };
}
