// What the add-feed dialog's input means: an address, or a keyword that
// becomes the news aggregator's search feed in a language and region.

export const NEWS_AGGREGATOR_HOST = "news.google.com";

export interface FeedLocale {
  language: string;
  country: string;
}

const LOCALES: Record<string, FeedLocale> = {
  ja: { language: "ja", country: "JP" },
  "ja-JP": { language: "ja", country: "JP" },
  en: { language: "en", country: "US" },
  "en-US": { language: "en", country: "US" },
  "en-GB": { language: "en", country: "GB" },
  "en-AU": { language: "en", country: "AU" },
  "en-CA": { language: "en", country: "CA" },
  de: { language: "de", country: "DE" },
  "de-DE": { language: "de", country: "DE" },
  fr: { language: "fr", country: "FR" },
  "fr-FR": { language: "fr", country: "FR" },
  "fr-CA": { language: "fr", country: "CA" },
  es: { language: "es", country: "ES" },
  "es-ES": { language: "es", country: "ES" },
  "es-MX": { language: "es", country: "MX" },
  ko: { language: "ko", country: "KR" },
  "ko-KR": { language: "ko", country: "KR" },
  zh: { language: "zh-CN", country: "CN" },
  "zh-CN": { language: "zh-CN", country: "CN" },
  "zh-TW": { language: "zh-TW", country: "TW" },
  pt: { language: "pt-BR", country: "BR" },
  "pt-BR": { language: "pt-BR", country: "BR" },
  "pt-PT": { language: "pt-PT", country: "PT" },
  it: { language: "it", country: "IT" },
  "it-IT": { language: "it", country: "IT" },
};

const FALLBACK: FeedLocale = { language: "en", country: "US" };

/** The locale of a keyword feed for a system language tag: the tag, then its prefix, then en/US. */
export function localeForTag(tag: string | null | undefined): FeedLocale {
  if (!tag) return FALLBACK;
  if (Object.prototype.hasOwnProperty.call(LOCALES, tag)) return LOCALES[tag];
  const prefix = tag.split("-")[0];
  if (Object.prototype.hasOwnProperty.call(LOCALES, prefix)) return LOCALES[prefix];
  return FALLBACK;
}

export const LOCALE_CHOICES: { code: string; label: string; locale: FeedLocale }[] = [
  ["ja-JP", "日本語 (日本)"],
  ["en-US", "English (US)"],
  ["en-GB", "English (UK)"],
  ["de-DE", "Deutsch"],
  ["fr-FR", "Français"],
  ["es-ES", "Español"],
  ["ko-KR", "한국어"],
  ["zh-CN", "中文 (简体)"],
  ["zh-TW", "中文 (繁體)"],
  ["pt-BR", "Português (BR)"],
  ["it-IT", "Italiano"],
].map(([code, label]) => ({ code, label, locale: LOCALES[code] }));

/** Trimmed and lower-cased, an http(s) start makes an address; anything else is a keyword. */
export function isAddress(text: string): boolean {
  const t = text.trim().toLowerCase();
  return t.startsWith("http://") || t.startsWith("https://");
}

export function keywordFeedUrl(keyword: string, locale: FeedLocale): string {
  const { language: hl, country: gl } = locale;
  return (
    `https://${NEWS_AGGREGATOR_HOST}/rss/search?q=${encodeURIComponent(keyword.trim())}` +
    `&hl=${hl}&gl=${gl}&ceid=${gl}:${hl}`
  );
}

/** The system language tag (the browser's first language). */
export function systemLanguageTag(): string | null {
  if (typeof navigator === "undefined") return null;
  return navigator.languages?.[0] ?? navigator.language ?? null;
}
