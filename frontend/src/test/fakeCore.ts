// A stand-in for the native core behind the script-message bridge: tests
// answer commands by name and get an in-memory key-value store.

import { vi } from "vitest";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeCore {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emitted: { event: string; payload: unknown }[];
  /** settings.json as the store holds it in memory, and as last saved. */
  memory: Record<string, unknown>;
  saved: Record<string, unknown> | null;
  on(cmd: string, h: Handler): void;
  count(cmd: string): number;
  fire(event: string, payload: unknown): void;
}

/** Thrown from a handler to make the core reply with {err}. */
export class CoreError {
  constructor(readonly value: unknown) {}
}

export function installFakeCore(opts: { storeFails?: boolean } = {}): FakeCore {
  const handlers = new Map<string, Handler>();
  const core: FakeCore = {
    calls: [],
    emitted: [],
    memory: {},
    saved: null,
    on(cmd, h) {
      handlers.set(cmd, h);
    },
    count(cmd) {
      return core.calls.filter((c) => c.cmd === cmd).length;
    },
    fire(event, payload) {
      window.__farrowlune!.event(event, payload);
    },
  };
  const storeOps: Record<string, Handler> = {
    "plugin:store|load": () => {
      if (opts.storeFails) throw new CoreError("store file is unreadable");
      return null;
    },
    // the core's store answers {exists, value}
    "plugin:store|get": (a) => {
      const key = a.key as string;
      return key in core.memory ? { exists: true, value: core.memory[key] } : { exists: false, value: null };
    },
    "plugin:store|set": (a) => {
      core.memory[a.key as string] = a.value;
      return null;
    },
    "plugin:store|save": () => {
      core.saved = JSON.parse(JSON.stringify(core.memory));
      return null;
    },
    get_app_data_dir: () => "/data/Farrowlune",
  };
  const postMessage = vi.fn(async (msg: { cmd?: string; args?: Record<string, unknown>; emit?: string; payload?: unknown }) => {
    if (msg.emit !== undefined) {
      core.emitted.push({ event: msg.emit, payload: msg.payload });
      return { ok: null };
    }
    const cmd = msg.cmd!;
    const args = msg.args ?? {};
    core.calls.push({ cmd, args });
    const h = handlers.get(cmd) ?? storeOps[cmd];
    if (!h) return { err: `Command ${cmd} not found` };
    try {
      return { ok: (await h(args)) ?? null };
    } catch (e) {
      if (e instanceof CoreError) return { err: e.value };
      throw e;
    }
  });
  window.webkit = { messageHandlers: { farrowlune: { postMessage } as never } };
  return core;
}

export function removeFakeCore(): void {
  delete window.webkit;
}

/** Lets pending promise callbacks run (with fake timers too). */
export async function flushPromises(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/** The channel a command was given, as its "__CHANNEL__:N" argument names it. */
export function channelId(arg: unknown): number {
  const m = /^__CHANNEL__:(\d+)$/.exec(String(arg));
  if (!m) throw new Error(`not a channel argument: ${String(arg)}`);
  return Number(m[1]);
}

/**
 * Delivers streamed pieces to a channel as the shell does, in the order
 * given (which may differ from their numbers); `end` marks the closing notice.
 */
export function feedChannel(arg: unknown, pieces: { index: number; message?: unknown; end?: boolean }[]): void {
  const id = channelId(arg);
  for (const p of pieces) window.__farrowlune!.channel(id, p.index, p.message ?? null, p.end === true);
}
