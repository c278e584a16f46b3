// The one bridge to the native core. Calls travel through the web view's
// script-message handler "farrowlune" (through the shell's token-adding
// window.__farrowluneBridge where present) and resolve with the core's reply;
// broadcasts and streamed channel pieces arrive through window.__farrowlune,
// which the shell calls by running script in each web view.

export type Reply = { ok: unknown } | { err: unknown };

interface MessageHandler {
  postMessage(message: unknown): Promise<Reply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    /** The shell's bridge for the application's own pages (adds the view's token). */
    __farrowluneBridge?: MessageHandler;
    __farrowlune?: BridgeReceiver;
  }
}

type Listener = (payload: unknown) => void;

export interface BridgeReceiver {
  event(name: string, payload: unknown): void;
  channel(id: number, index: number, message: unknown, end: boolean): void;
}

const listeners = new Map<string, Set<Listener>>();
const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

function handler(): MessageHandler {
  const h = window.__farrowluneBridge ?? window.webkit?.messageHandlers?.farrowlune;
  if (!h) throw new Error("Farrowlune core bridge is not available");
  return h;
}

/** Calls a core command; rejects with the core's error value. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = await handler().postMessage({ cmd, args: JSON.parse(JSON.stringify(args)) });
  if ("err" in reply) throw reply.err;
  return reply.ok as T;
}

/** Subscribes to a broadcast event; returns the unsubscribe function. */
export function listen<T>(event: string, fn: (payload: T) => void): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const l = fn as Listener;
  set.add(l);
  return () => {
    set?.delete(l);
  };
}

/** Broadcasts an event to every window (through the core). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await handler().postMessage({ emit: event, payload: payload ?? null });
}

/**
 * A stream channel: pieces are handed to onmessage strictly in number order,
 * holding back any that arrive early; the closing notice releases it.
 */
export class Channel<T> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  private next = 0;
  private pending = new Map<number, { message: unknown; end: boolean }>();

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    if (onmessage) this.onmessage = onmessage;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** @internal */
  receive(index: number, message: unknown, end: boolean): void {
    this.pending.set(index, { message, end });
    for (;;) {
      const piece = this.pending.get(this.next);
      if (!piece) return;
      this.pending.delete(this.next);
      this.next++;
      if (piece.end) {
        channels.delete(this.id);
        return;
      }
      this.onmessage(piece.message as T);
    }
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

const receiver: BridgeReceiver = {
  event(name, payload) {
    for (const l of [...(listeners.get(name) ?? [])]) {
      try {
        l(payload);
      } catch (e) {
        console.error(`listener for ${name} failed`, e);
      }
    }
  },
  channel(id, index, message, end) {
    channels.get(id)?.receive(index, message, end);
  },
};

if (typeof window !== "undefined") window.__farrowlune = receiver;
