// The reader's records as the core sends them. Replies are read leniently:
// a field of the wrong type reads as absent rather than breaking the view.

import type { Highlight, ReadingProgress } from "../ipc/types";

/** One stored chat message about an article. */
export interface ChatMessage {
  id: number | null;
  role: "user" | "assistant";
  content: string;
  createdAt: number | null;
}

/** One generated comment on an article, anchored to a quoted passage. */
export interface Perspective {
  id: number | null;
  label: string;
  emoji: string | null;
  content: string;
  anchorText: string;
}

function obj(v: unknown): Record<string, unknown> | null {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function int(v: unknown): number | null {
  return typeof v === "number" && Number.isInteger(v) ? v : null;
}

function text(v: unknown): string | null {
  return typeof v === "string" ? v : null;
}

export function readChatMessage(v: unknown): ChatMessage | null {
  const o = obj(v);
  if (!o) return null;
  const content = text(o.content);
  if (content === null) return null;
  return { id: int(o.id), role: o.role === "user" ? "user" : "assistant", content, createdAt: int(o.createdAt) };
}

export function readChatMessages(v: unknown): ChatMessage[] {
  return Array.isArray(v) ? v.map(readChatMessage).filter((m): m is ChatMessage => m !== null) : [];
}

export function readPerspective(v: unknown): Perspective | null {
  const o = obj(v);
  if (!o) return null;
  const content = text(o.content);
  if (content === null) return null;
  const emoji = text(o.emoji);
  return {
    id: int(o.id),
    label: text(o.label) ?? "",
    emoji: emoji && emoji.trim() ? emoji : null,
    content,
    anchorText: text(o.anchorText) ?? text(o.anchor_text) ?? "",
  };
}

export function readPerspectives(v: unknown): Perspective[] {
  return Array.isArray(v) ? v.map(readPerspective).filter((p): p is Perspective => p !== null) : [];
}

export function readProgress(v: unknown): ReadingProgress {
  const o = obj(v) ?? {};
  return { currentIndex: int(o.currentIndex), maxIndex: int(o.maxIndex), total: int(o.total) };
}

export function readHighlights(v: unknown): Highlight[] {
  if (!Array.isArray(v)) return [];
  return v.filter((h): h is Highlight => {
    const o = obj(h);
    return !!o && int(o.id) !== null && typeof o.text === "string" && int(o.startOffset) !== null && int(o.endOffset) !== null;
  });
}

/** The clip id an event is about: "clipId", else "clip_id", else "id". */
export function eventClipId(payload: unknown): number | null {
  if (typeof payload === "number" && Number.isInteger(payload)) return payload;
  const o = obj(payload);
  if (!o) return null;
  return int(o.clipId) ?? int(o.clip_id) ?? int(o.id);
}

/** A rejection's text, whatever shape the core or the bridge gave it. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
