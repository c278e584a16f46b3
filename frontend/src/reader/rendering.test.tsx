import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { flushPromises, removeFakeCore } from "../test/fakeCore";
import { currentToasts, resetToastsForTests } from "../ui/toast";
import { renderArticle } from "./markdown";
import { addClip, readerFixture, renderReader, type ReaderFixture } from "./testReader";

// Anything that could run or leave the window: script elements, event
// attributes, frames, and links or sources that are not plain http(s).
function dangers(html: string): string[] {
  const doc = new DOMParser().parseFromString(html, "text/html");
  const found: string[] = [];
  for (const el of Array.from(doc.body.querySelectorAll("*"))) {
    const tag = el.tagName.toLowerCase();
    if (["script", "iframe", "object", "embed", "form", "style", "svg", "math"].includes(tag)) found.push(tag);
    for (const a of Array.from(el.attributes)) {
      if (a.name.startsWith("on")) found.push(`${tag}[${a.name}]`);
      if ((a.name === "href" || a.name === "src") && !/^https?:\/\//i.test(a.value)) found.push(`${tag}[${a.name}=${a.value}]`);
    }
  }
  return found;
}

describe("article rendering", () => {
  it.each([
    ["raw HTML stays text", "<b>bold</b> and <script>alert(1)</script>", "<b>bold</b>"],
    ["a javascript: link", "[click](javascript:alert(1))", "click"],
    ["a data: link", "[data](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)", "data"],
    ["a mailto: link", "[write](mailto:someone@example.org)", "write"],
    ["an img with onerror", '<img src=x onerror="alert(1)">', "<img src=x"],
    ["an iframe", '<iframe src="https://evil.example/"></iframe>', "<iframe"],
    ["a data: image", "![pic](data:image/png;base64,iVBORw0KGgo=)", ""],
    ["a relative link", "[here](/settings)", "here"],
  ])("%s: nothing runs, the words stay", (_name, markdown, visible) => {
    const html = renderArticle(markdown);
    expect(dangers(html)).toEqual([]);
    expect(new DOMParser().parseFromString(html, "text/html").body.textContent).toContain(visible);
  });

  it("keeps http(s) links and images and the article's structure", () => {
    const html = renderArticle("# Title\n\nSee [the site](https://example.org/a?b=1).\n\n![photo](https://img.example.org/p.png)\n\n> quoted\n\n```\ncode\n```");
    const doc = new DOMParser().parseFromString(html, "text/html");
    expect(doc.querySelector("h1")?.textContent).toBe("Title");
    expect(doc.querySelector("a")?.getAttribute("href")).toBe("https://example.org/a?b=1");
    expect(doc.querySelector("img")?.getAttribute("src")).toBe("https://img.example.org/p.png");
    expect(doc.querySelector("blockquote p")?.textContent).toBe("quoted");
    expect(doc.querySelector("pre code")?.textContent).toBe("code\n");
  });

  it("an empty article renders nothing", () => {
    expect(renderArticle("")).toBe("");
    expect(renderArticle("  \n ")).toBe("");
    expect(renderArticle(null)).toBe("");
  });
});

describe("links in the reader", () => {
  let f: ReaderFixture;
  let opened: string[];
  beforeEach(() => {
    f = readerFixture();
    opened = [];
    f.core.on("open_url_with_clip_context", (a) => {
      opened.push(a.url as string);
      return null;
    });
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    cleanup();
    removeFakeCore();
    vi.restoreAllMocks();
  });

  it("only http(s) links go out, through the clip's opener, and no click navigates", async () => {
    addClip(f, 5, "[web](https://example.org/page) [plain](http://example.org/x) [js](javascript:alert(1)) [mail](mailto:a@b.c) [rel](/settings) [data](data:text/html,hi)");
    renderReader(f, 5);
    await act(() => flushPromises());
    const body = screen.getByTestId("article-body");
    const links = Array.from(body.querySelectorAll("a"));
    // the renderer refuses javascript: and data: targets outright; the rest lose theirs
    expect(links.map((a) => a.textContent)).toEqual(["web", "plain", "mail", "rel"]);
    expect(body.textContent).toContain("[js](javascript:alert(1))");
    for (const a of links) {
      const notCancelled = fireEvent.click(a);
      expect(notCancelled, a.textContent ?? "").toBe(false);
      const aux = fireEvent(a, new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 }));
      expect(aux).toBe(false);
    }
    await act(() => flushPromises());
    expect(opened).toEqual(["https://example.org/page", "http://example.org/x"]);
    expect(f.core.calls.filter((c) => c.cmd === "open_url_with_clip_context").every((c) => c.args.clipId === 5)).toBe(true);
  });

  it("an opener that cannot start the browser says so in the user's words", async () => {
    resetToastsForTests();
    f.core.on("open_url_with_clip_context", () => {
      throw "Failed to open URL: no browser";
    });
    addClip(f, 5, "[web](https://example.org/page)");
    renderReader(f, 5);
    await act(() => flushPromises());
    fireEvent.click(screen.getByTestId("article-body").querySelector("a")!);
    await act(() => flushPromises());
    expect(currentToasts().map((t) => [t.kind, t.message])).toEqual([["error", "No web browser could open https://example.org/page."]]);
  });
});
