// Videos and slide decks play from the loopback server's own player pages:
// the provider's embed markup is never inserted. Only the id is taken from
// its iframe address, and only when it has the provider's id form.

import { commands, storageGet } from "../ipc/bridge";
import type { OEmbedResponse } from "../ipc/types";

export type Embed = { kind: "video"; id: string } | { kind: "deck"; id: string };

const VIDEO_ID = /^[A-Za-z0-9_-]{11}$/;
const DECK_ID = /^[A-Za-z0-9]{1,64}$/;
const VIDEO_HOSTS = new Set(["youtube.com", "www.youtube.com", "m.youtube.com", "youtube-nocookie.com", "www.youtube-nocookie.com"]);
const DECK_HOSTS = new Set(["speakerdeck.com", "www.speakerdeck.com"]);

/** The player an oEmbed answer stands for, read from its iframe's address. */
export function embedOf(response: OEmbedResponse | null | undefined): Embed | null {
  if (!response || typeof response.html !== "string" || !response.html) return null;
  const doc = new DOMParser().parseFromString(response.html, "text/html");
  const src = doc.querySelector("iframe[src]")?.getAttribute("src");
  if (!src) return null;
  let url: URL;
  try {
    url = new URL(src, "https://invalid.invalid/");
  } catch {
    return null;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return null;
  const host = url.hostname.toLowerCase();
  const parts = url.pathname.split("/").filter(Boolean);
  if (VIDEO_HOSTS.has(host) && parts.length === 2 && parts[0] === "embed") {
    const id = decodeSegment(parts[1]);
    return id !== null && VIDEO_ID.test(id) ? { kind: "video", id } : null;
  }
  if (DECK_HOSTS.has(host) && parts.length === 2 && parts[0] === "player") {
    const id = decodeSegment(parts[1]);
    return id !== null && DECK_ID.test(id) ? { kind: "deck", id } : null;
  }
  return null;
}

function decodeSegment(s: string): string | null {
  try {
    return decodeURIComponent(s);
  } catch {
    return null;
  }
}

/** The address of the loopback player page for an embed. */
export function playerUrl(embed: Embed, port: number): string {
  const path = embed.kind === "video" ? `/youtube-player?v=${encodeURIComponent(embed.id)}` : `/speakerdeck-player?id=${encodeURIComponent(embed.id)}`;
  return `http://127.0.0.1:${port}${path}`;
}

export function validPort(v: unknown): number | null {
  const n = typeof v === "string" && /^\d+$/.test(v.trim()) ? Number(v.trim()) : v;
  return typeof n === "number" && Number.isInteger(n) && n > 0 && n < 65536 ? n : null;
}

/**
 * The loopback server's port: the one the frame stored, else the core's
 * answer; null while the server has not bound one (the caller then waits
 * for "local-proxy-port-updated").
 */
export async function localProxyPort(): Promise<number | null> {
  const stored = validPort(storageGet("localProxyPort"));
  if (stored !== null) return stored;
  try {
    const r = await commands.getLocalProxyPort();
    return r.status === "ok" ? validPort(r.data) : null;
  } catch {
    return null;
  }
}
