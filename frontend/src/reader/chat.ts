// The chat about one article. Each clip has its own session for the life of
// the page, so an answer still streaming when the user moves to another
// clip keeps filling its own clip's session and never shows elsewhere.

import { Channel, commands } from "../ipc/bridge";
import { createSmallStore, type SmallStore } from "../feeds/smallStore";
import { errorText, readChatMessage, readChatMessages } from "./records";

export interface ChatEntry {
  key: number;
  role: "user" | "assistant";
  content: string;
  /** Set on a question whose answer failed: the failure's text. */
  error?: string;
  /** The answer is still arriving. */
  streaming?: boolean;
}

export interface ChatState {
  entries: ChatEntry[];
  loaded: boolean;
  loading: boolean;
  loadError: string | null;
  sending: boolean;
  draft: string;
}

let nextKey = 1;

export class ChatSession {
  readonly state: SmallStore<ChatState> = createSmallStore<ChatState>({
    entries: [],
    loaded: false,
    loading: false,
    loadError: null,
    sending: false,
    draft: "",
  });

  constructor(readonly clipId: number) {}

  /** Reads the stored chat the first time the panel opens. */
  async load(): Promise<void> {
    const s = this.state.get();
    if (s.loaded || s.loading) return;
    this.state.set({ loading: true, loadError: null });
    let loadError: string | null = null;
    let history: ChatEntry[] = [];
    try {
      const r = await commands.getArticleChatHistory(this.clipId);
      if (r.status === "error") loadError = errorText(r.error);
      else history = readChatMessages(r.data).map((m) => ({ key: nextKey++, role: m.role, content: m.content }));
    } catch (e) {
      loadError = errorText(e);
    }
    if (loadError) console.warn("Failed to load chat history:", loadError);
    // a question asked while the history loaded stays after it
    this.state.set((st) => ({ entries: [...history, ...st.entries], loaded: loadError === null, loading: false, loadError }));
  }

  setDraft(draft: string): void {
    this.state.set({ draft });
  }

  /** Sends a question; false when it was blank or another one is still being answered. */
  async send(text: string): Promise<boolean> {
    const question = text.trim();
    if (!question || this.state.get().sending) return false;
    const asked: ChatEntry = { key: nextKey++, role: "user", content: question };
    const answerKey = nextKey++;
    this.state.set((s) => ({
      // an earlier failed question is replaced by this one
      entries: [...s.entries.filter((e) => !e.error), asked, { key: answerKey, role: "assistant", content: "", streaming: true }],
      sending: true,
      draft: "",
    }));
    let final = false;
    const patchAnswer = (fn: (e: ChatEntry) => ChatEntry) =>
      this.state.set((s) => ({ entries: s.entries.map((e) => (e.key === answerKey ? fn(e) : e)) }));
    const channel = new Channel<string>((piece) => {
      // pieces the caller handles after the reply are already in it
      if (final || typeof piece !== "string") return;
      patchAnswer((e) => ({ ...e, content: e.content + piece }));
    });
    let failure: string | null = null;
    let reply: string | null = null;
    try {
      const r = await commands.sendArticleChatMessage(this.clipId, question, channel);
      if (r.status === "error") failure = errorText(r.error);
      else reply = readChatMessage(r.data)?.content ?? null;
    } catch (e) {
      failure = errorText(e);
    }
    final = true;
    if (failure !== null) {
      const error = failure;
      this.state.set((s) => ({
        entries: s.entries.filter((e) => e.key !== answerKey).map((e) => (e.key === asked.key ? { ...e, error } : e)),
        sending: false,
        draft: s.draft.trim() ? s.draft : text,
      }));
      return false;
    }
    patchAnswer((e) => ({ ...e, content: reply ?? e.content, streaming: false }));
    this.state.set({ sending: false });
    return true;
  }

  /** Deletes the stored chat; rejects with the core's text. */
  async clear(): Promise<void> {
    const r = await commands.deleteArticleChatHistory(this.clipId);
    if (r.status === "error") throw new Error(errorText(r.error));
    this.state.set({ entries: [], loaded: true, loadError: null });
  }
}

const sessions = new Map<number, ChatSession>();

export function chatSession(clipId: number): ChatSession {
  let s = sessions.get(clipId);
  if (!s) {
    s = new ChatSession(clipId);
    sessions.set(clipId, s);
  }
  return s;
}

export function resetChatSessionsForTests(): void {
  sessions.clear();
}
