import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, screen } from "@testing-library/react";
import type { OEmbedResponse } from "../ipc/types";
import { flushPromises, removeFakeCore } from "../test/fakeCore";
import { embedOf } from "./embeds";
import { addClip, readerFixture, renderReader, type ReaderFixture } from "./testReader";

function answer(html: string | null, type = "video"): OEmbedResponse {
  return { type, html, url: null, title: "t", author_name: null, author_url: null, width: 640, height: 360, provider_name: null, thumbnail_url: null, raw_body: null };
}

const VIDEO = '<iframe width="640" height="360" src="https://www.youtube.com/embed/dQw4w9WgXcQ?feature=oembed" allowfullscreen></iframe>';
const DECK = '<iframe class="speakerdeck-iframe" src="//speakerdeck.com/player/8f5c2e1a3b4d4c6e9f0a1b2c3d4e5f60" allowfullscreen></iframe>';

describe("reading an embed", () => {
  it.each([
    ["a video", answer(VIDEO), { kind: "video", id: "dQw4w9WgXcQ" }],
    ["a deck", answer(DECK, "rich"), { kind: "deck", id: "8f5c2e1a3b4d4c6e9f0a1b2c3d4e5f60" }],
    ["a quoted id", answer('<iframe src="https://www.youtube.com/embed/dQw4w9WgX&quot;onload=x"></iframe>'), null],
    ["an id of the wrong length", answer('<iframe src="https://www.youtube.com/embed/dQw4w9WgXcQx"></iframe>'), null],
    ["an id with an encoded quote", answer('<iframe src="https://www.youtube.com/embed/dQw4w9%22cQ"></iframe>'), null],
    ["another site's frame", answer('<iframe src="https://evil.example/embed/dQw4w9WgXcQ"></iframe>'), null],
    ["a script instead of a frame", answer('<script>alert(1)</script><div>dQw4w9WgXcQ</div>'), null],
    ["no markup", answer(null), null],
    ["no answer", null, null],
  ])("%s", (_n, response, embed) => {
    expect(embedOf(response)).toEqual(embed);
  });
});

describe("embeds in the reader", () => {
  let f: ReaderFixture;
  let reply: OEmbedResponse | null;
  beforeEach(() => {
    f = readerFixture();
    reply = answer(VIDEO);
    f.core.on("get_oembed", () => reply);
    f.core.on("get_local_proxy_port", () => 8765);
    window.localStorage.clear();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    addClip(f, 5, "A talk.", { oembedUrl: "https://www.youtube.com/oembed?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3DdQw4w9WgXcQ&format=json" });
  });
  afterEach(() => {
    cleanup();
    removeFakeCore();
    window.localStorage.clear();
    vi.restoreAllMocks();
  });

  const frame = () => screen.queryByTestId("embed")?.querySelector("iframe") ?? null;

  it("a video plays from the loopback player on the stored port; the provider's markup is never used", async () => {
    window.localStorage.setItem("localProxyPort", "9123");
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(f.core.calls.find((c) => c.cmd === "get_oembed")?.args).toEqual({ oembedUrl: f.clips.get(5)!.oembedUrl, userDomainSettings: null });
    expect(frame()?.getAttribute("src")).toBe("http://127.0.0.1:9123/youtube-player?v=dQw4w9WgXcQ");
    expect(f.core.count("get_local_proxy_port")).toBe(0);
    expect(document.querySelector('iframe[src*="youtube.com"]')).toBeNull();
  });

  it("a deck plays from the loopback deck player; without a stored port the core is asked", async () => {
    reply = answer(DECK, "rich");
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(f.core.count("get_local_proxy_port")).toBe(1);
    expect(frame()?.getAttribute("src")).toBe("http://127.0.0.1:8765/speakerdeck-player?id=8f5c2e1a3b4d4c6e9f0a1b2c3d4e5f60");
  });

  it("before the server has a port the frame waits for it", async () => {
    f.core.on("get_local_proxy_port", () => null);
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(frame()).toBeNull();
    act(() => void window.dispatchEvent(new CustomEvent("local-proxy-port-updated", { detail: 8765 })));
    expect(frame()?.getAttribute("src")).toBe("http://127.0.0.1:8765/youtube-player?v=dQw4w9WgXcQ");
  });

  it.each([
    ["a quoted id", () => answer('<iframe src="https://www.youtube.com/embed/abc&quot;def12"></iframe>')],
    ["no answer", () => null],
  ])("%s shows nothing", async (_n, make) => {
    reply = make();
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(screen.queryByTestId("embed")).toBeNull();
  });

  it("with embeds off, or no oEmbed address, nothing is asked", async () => {
    f.app.set((s) => ({ appConfig: { ...s.appConfig, enableRichEmbeds: false } }));
    const r = renderReader(f, 5);
    await act(() => flushPromises());
    addClip(f, 6, "Plain.");
    f.app.set((s) => ({ appConfig: { ...s.appConfig, enableRichEmbeds: true } }));
    r.show(6);
    await act(() => flushPromises());
    expect(f.core.count("get_oembed")).toBe(0);
    expect(screen.queryByTestId("embed")).toBeNull();
  });
});
