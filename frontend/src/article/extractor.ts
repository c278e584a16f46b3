// Turns a page from `fetch_webpage` into the Markdown article stored with a
// clip. The core's synthetic pages for videos and X posts are recognised by
// their marker attributes and read directly; any other page goes through a
// readability-style extractor and an HTML-to-Markdown converter. Saving a
// feed item and fetching a clip's content again both use this module.

import { Readability } from "@mozilla/readability";
import TurndownService from "turndown";
import type { WebpageContent } from "../ipc/types";

export interface ExtractedArticle {
  title: string | null;
  markdown: string;
  ogImage: string | null;
  /** Unix seconds. */
  publishedAt: number | null;
  oembedUrl: string | null;
}

export const X_TITLE_MAX = 90;

/** The page as a document whose relative links resolve against `finalUrl`. */
export function pageDocument(page: WebpageContent): Document {
  const doc = new DOMParser().parseFromString(page.html, "text/html");
  if (!doc.querySelector("base[href]") && page.finalUrl) {
    const base = doc.createElement("base");
    base.setAttribute("href", page.finalUrl);
    doc.head.prepend(base);
  }
  return doc;
}

function absolute(doc: Document, href: string | null | undefined): string | null {
  if (!href) return null;
  try {
    return new URL(href, doc.baseURI).href;
  } catch {
    return null;
  }
}

function unixSeconds(text: string | null | undefined): number | null {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? Math.floor(ms / 1000) : null;
}

function meta(doc: Document, ...names: string[]): string | null {
  for (const n of names) {
    const el = doc.querySelector(`meta[property="${n}"], meta[name="${n}"]`);
    const v = el?.getAttribute("content")?.trim();
    if (v) return v;
  }
  return null;
}

/** Markdown's own characters in a text taken as is. */
function escapeMarkdown(text: string): string {
  return text.replace(/([\\`*_[\]<>#|])/g, "\\$1");
}

function linkTarget(url: string): string {
  return url.replace(/[()\s]/g, (c) => encodeURIComponent(c));
}

function videoArticle(el: Element, doc: Document, page: WebpageContent): ExtractedArticle {
  const title = el.querySelector("h1")?.textContent?.trim() || doc.title.trim() || "Video";
  const url = el.getAttribute("data-youtube-url")?.trim() || page.finalUrl;
  const author = el.getAttribute("data-youtube-author")?.trim() ?? "";
  const thumb = el.getAttribute("data-youtube-thumbnail")?.trim() ?? "";
  const lines: string[] = [];
  if (author) lines.push(escapeMarkdown(author), "");
  lines.push(`**${escapeMarkdown(title)}**`, "", `[${escapeMarkdown(url)}](${linkTarget(url)})`);
  return { title, markdown: lines.join("\n"), ogImage: thumb || null, publishedAt: null, oembedUrl: page.oembedUrl };
}

function xTitle(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  if (!flat) return "X Post";
  const chars = [...flat];
  return chars.length > X_TITLE_MAX ? `${chars.slice(0, X_TITLE_MAX - 3).join("")}...` : flat;
}

function xPostArticle(el: Element, page: WebpageContent): ExtractedArticle {
  const quote = el.querySelector("blockquote");
  const p = quote?.querySelector("p");
  let text = "";
  if (p) {
    const copy = p.cloneNode(true) as Element;
    // source line feeds are white space; only <br> breaks a line
    copy.querySelectorAll("br").forEach((br) => br.replaceWith("\u2028"));
    text = (copy.textContent ?? "")
      .replace(/[^\S\u2028]+/g, " ")
      .split("\u2028")
      .map((l) => l.trim())
      .join("\n")
      .trim();
  }
  let author = "";
  if (quote) {
    for (const n of Array.from(quote.childNodes)) {
      if (n.nodeType === Node.TEXT_NODE) author += n.textContent ?? "";
    }
  }
  author = author
    .trim()
    .replace(/^[—–-]\s*/, "")
    .replace(/\s*\(@[^)]*\)\s*$/, "")
    .trim();
  const images: string[] = [];
  let ogImage: string | null = null;
  el.querySelectorAll(".tweet-media img").forEach((img) => {
    const src = img.getAttribute("src");
    if (!src) return;
    ogImage ??= src;
    const alt = escapeMarkdown(img.getAttribute("alt") ?? "");
    const href = img.closest("a")?.getAttribute("href");
    const pic = `![${alt}](${linkTarget(src)})`;
    images.push(href ? `[${pic}](${linkTarget(href)})` : pic);
  });
  const parts: string[] = [];
  if (text) parts.push(text.split("\n").map((l) => escapeMarkdown(l)).join("  \n"));
  if (author) parts.push(`— ${escapeMarkdown(author)}`);
  parts.push(...images);
  parts.push(`[${escapeMarkdown(page.finalUrl)}](${linkTarget(page.finalUrl)})`);
  return { title: xTitle(text), markdown: parts.join("\n\n"), ogImage, publishedAt: null, oembedUrl: page.oembedUrl };
}

let turndown: TurndownService | null = null;

export function htmlToMarkdown(html: string): string {
  if (!turndown) {
    turndown = new TurndownService({ headingStyle: "atx", codeBlockStyle: "fenced", bulletListMarker: "-", emDelimiter: "*" });
    // nothing of these belongs in a stored article
    turndown.remove(["script", "style", "noscript", "iframe", "form", "button", "input", "select", "textarea", "object", "embed"]);
  }
  return turndown.turndown(html).trim();
}

/** The article of a page; throws when the page holds no readable article. */
export function extractArticle(page: WebpageContent): ExtractedArticle {
  const doc = pageDocument(page);
  const video = doc.querySelector('[data-farrowlune-youtube-video="true"]');
  if (video) return videoArticle(video, doc, page);
  const post = doc.querySelector('[data-farrowlune-x-post="true"]');
  if (post) return xPostArticle(post, page);

  const ogImage = absolute(doc, meta(doc, "og:image", "og:image:url", "twitter:image"));
  const published = meta(doc, "article:published_time", "og:published_time", "datePublished", "date");
  const parsed = new Readability(doc, { charThreshold: 100 }).parse();
  const markdown = parsed?.content ? htmlToMarkdown(parsed.content) : "";
  if (!parsed || !markdown) throw new Error("Could not extract the article from the page");
  return {
    title: parsed.title?.trim() || null,
    markdown,
    ogImage,
    publishedAt: unixSeconds(published) ?? unixSeconds(parsed.publishedTime),
    oembedUrl: page.oembedUrl,
  };
}
