// A stored article is Markdown; the reader shows it as CommonMark with raw
// HTML switched off (markup in the text stays text), and the result still
// passes the allow-list sanitiser that guards all outside content.

import MarkdownIt from "markdown-it";
import { sanitizeFeedHtml } from "../article/sanitizeHtml";

let md: MarkdownIt | null = null;

function renderer(): MarkdownIt {
  md ??= new MarkdownIt("commonmark", { html: false, linkify: false, typographer: false });
  return md;
}

/** The article's markup, safe for innerHTML. */
export function renderArticle(markdown: string | null | undefined): string {
  if (!markdown || !markdown.trim()) return "";
  return sanitizeFeedHtml(renderer().render(markdown));
}
