// Interface languages: detection (local storage, then the browser's
// languages), "{{var}}" interpolation, plural forms by `count`, and English
// for anything a language lacks. Texts are returned unescaped; React escapes.

import { useSyncExternalStore } from "react";
import { en, es, ja, zh, type Table } from "./resources";

export const LANGUAGES = [
  { code: "en", name: "English" },
  { code: "ja", name: "日本語" },
  { code: "zh", name: "中文" },
  { code: "es", name: "Español" },
] as const;
export type Language = (typeof LANGUAGES)[number]["code"];

export const LANGUAGE_STORAGE_KEY = "farrowlune-language";
const FALLBACK: Language = "en";

const tables: Record<Language, Table> = { en, ja, zh, es };

function supported(code: string | null | undefined): Language | null {
  if (!code) return null;
  const base = code.toLowerCase().split(/[-_]/)[0];
  return LANGUAGES.some((l) => l.code === base) ? (base as Language) : null;
}

export function detectLanguage(): Language {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    stored = null;
  }
  const fromStore = supported(stored);
  if (fromStore) return fromStore;
  const langs = typeof navigator !== "undefined" ? [...(navigator.languages ?? []), navigator.language] : [];
  for (const l of langs) {
    const s = supported(l);
    if (s) return s;
  }
  return FALLBACK;
}

let current: Language = FALLBACK;
const subscribers = new Set<() => void>();

function cache(lang: Language) {
  try {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, lang);
  } catch {
    // not cached: detection runs again next time
  }
}

export function initLanguage(): Language {
  current = detectLanguage();
  cache(current);
  return current;
}

export function currentLanguage(): Language {
  return current;
}

/** Switches the language; unknown codes are ignored. */
export function changeLanguage(code: string): void {
  const lang = supported(code);
  if (!lang) return;
  cache(lang);
  if (lang === current) return;
  current = lang;
  document.documentElement.lang = lang;
  for (const s of subscribers) s();
}

/** Adds or replaces texts of a group at run time (views bring their own). */
export function addTexts(lang: Language, group: string, texts: Table): void {
  tables[lang] = { ...tables[lang], [group]: texts };
  for (const s of subscribers) s();
}

function lookup(table: Table, key: string): string | null {
  let node: string | Table | undefined = table;
  for (const part of key.split(".")) {
    if (typeof node !== "object" || node === null) return null;
    node = Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined;
  }
  return typeof node === "string" ? node : null;
}

export type Vars = Record<string, string | number | boolean | null | undefined>;

function interpolate(text: string, vars?: Vars): string {
  if (!vars) return text;
  return text.replace(/\{\{\s*([\w.]+)\s*\}\}/g, (whole, name: string) => {
    const v = vars[name];
    return v === undefined || v === null ? whole : String(v);
  });
}

function resolve(lang: Language, key: string, count: number | undefined): string | null {
  const table = tables[lang];
  if (count !== undefined) {
    const form = new Intl.PluralRules(lang).select(count);
    return lookup(table, `${key}_${form}`) ?? lookup(table, `${key}_other`) ?? lookup(table, key);
  }
  return lookup(table, key);
}

/** Translates a key; missing everywhere, the key itself is shown. */
export function t(key: string, vars?: Vars, lang: Language = current): string {
  const count = typeof vars?.count === "number" ? vars.count : undefined;
  const text = resolve(lang, key, count) ?? resolve(FALLBACK, key, count) ?? key;
  return interpolate(text, vars);
}

function subscribe(fn: () => void) {
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

/** Re-renders the caller when the language changes. */
export function useTranslation(): { t: typeof t; language: Language } {
  const language = useSyncExternalStore(subscribe, currentLanguage, currentLanguage);
  return { t: (key, vars, lang = language) => t(key, vars, lang), language };
}

// Another window chose a language: follow it.
if (typeof window !== "undefined") {
  window.addEventListener("storage", (e) => {
    if (e.key === LANGUAGE_STORAGE_KEY && e.newValue) changeLanguage(e.newValue);
  });
}
