import { describe, expect, it } from "vitest";
import { sanitizeFeedHtml } from "./sanitizeHtml";

describe("feed HTML sanitiser", () => {
  it.each([
    ["script", `<p>hi</p><script>alert(1)</script>`, `<p>hi</p>`],
    ["img onerror", `<img src="https://x.example/a.png" onerror="alert(1)">`, `<img src="https://x.example/a.png">`],
    ["javascript link", `<a href="javascript:alert(1)">x</a>`, `<a>x</a>`],
    ["mixed-case scheme", `<a href="JaVaScRiPt:alert(1)">x</a>`, `<a>x</a>`],
    ["entity-encoded scheme", `<a href="&#106;avascript&#58;alert(1)">x</a>`, `<a>x</a>`],
    ["scheme split by a tab", `<a href="java&#9;script:alert(1)">x</a>`, `<a>x</a>`],
    ["data link", `<a href="data:text/html,<script>alert(1)</script>">x</a>`, `<a>x</a>`],
    ["data image", `<img src="data:image/svg+xml,<svg onload=alert(1)>">`, `<img>`],
    ["relative link", `<a href="/settings">x</a>`, `<a>x</a>`],
    ["iframe", `<iframe src="https://evil.example"></iframe><p>ok</p>`, `<p>ok</p>`],
    ["form", `<form action="https://evil.example"><input name="q"><button>go</button></form>`, `go`],
    ["svg onload", `<svg onload="alert(1)"><circle r="1"/></svg>text`, `text`],
    ["style and on* attributes", `<p style="position:fixed" onclick="x()">p</p>`, `<p>p</p>`],
    ["nested markup", `<div><ul><li><b>one <i>two</i></b></li></ul><object data="x"></object></div>`, `<div><ul><li><b>one <i>two</i></b></li></ul></div>`],
    ["mutation trick", `<noscript><p title="</noscript><img src=x onerror=alert(1)>">`, `<p></p>`],
  ])("%s", (_name, input, want) => {
    expect(sanitizeFeedHtml(input)).toBe(want);
  });

  it("keeps formatting and makes web links open a new window without an opener", () => {
    const html = `<h2>T</h2><p><strong>b</strong> <em>i</em> <code>c</code></p><blockquote>q</blockquote><a href="https://example.com/a?b=1">l</a>`;
    expect(sanitizeFeedHtml(html)).toBe(
      `<h2>T</h2><p><strong>b</strong> <em>i</em> <code>c</code></p><blockquote>q</blockquote>` +
        `<a href="https://example.com/a?b=1" target="_blank" rel="noopener noreferrer">l</a>`,
    );
  });

  it("drops a target or rel the feed set itself", () => {
    expect(sanitizeFeedHtml(`<a href="http://a.example" target="_self" rel="opener">x</a>`)).toBe(
      `<a href="http://a.example" target="_blank" rel="noopener noreferrer">x</a>`,
    );
  });
});
