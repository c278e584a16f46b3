import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, listen } from "./core";
import { COMMAND_NAMES, commands } from "./commands";

function installBridge(reply: (msg: { cmd: string; args: Record<string, unknown> }) => unknown) {
  const postMessage = vi.fn(async (msg: { cmd: string; args: Record<string, unknown> }) => reply(msg));
  window.webkit = { messageHandlers: { farrowlune: { postMessage } as never } };
  return postMessage;
}

afterEach(() => {
  delete window.webkit;
});

const camel = (s: string) => s.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());

describe("command wrappers", () => {
  it("has one wrapper per command, named in lowerCamelCase", () => {
    expect(COMMAND_NAMES.length).toBe(192);
    expect(Object.keys(commands)).toEqual(COMMAND_NAMES.map(camel));
  });

  it("sends camelCase keys and wraps fallible replies", async () => {
    const post = installBridge((m) => (m.cmd === "get_clip" ? { ok: { id: m.args.clipId } } : { err: "nope" }));
    await expect(commands.getClip(5)).resolves.toEqual({ status: "ok", data: { id: 5 } });
    expect(post).toHaveBeenCalledWith({ cmd: "get_clip", args: { clipId: 5 } });
    await expect(commands.getClips(null, null, null)).resolves.toEqual({ status: "error", error: "nope" });
  });

  it("passes object errors through and null data for commands that return nothing", async () => {
    installBridge((m) =>
      m.cmd === "patch_ui_config" ? { err: { kind: "validation", message: "bad" } } : { ok: null },
    );
    await expect(commands.patchUiConfig("{}")).resolves.toEqual({
      status: "error",
      error: { kind: "validation", message: "bad" },
    });
    await expect(commands.writeTestLog()).resolves.toEqual({ status: "ok", data: null });
  });

  it("returns the value itself for commands that cannot fail and rejects on refusal", async () => {
    installBridge((m) => (m.cmd === "is_dev_mode" ? { ok: false } : { err: "invalid args" }));
    await expect(commands.isDevMode()).resolves.toBe(false);
    await expect(commands.getStartupMode()).rejects.toBe("invalid args");
  });

  it("re-throws script errors of the bridge itself", async () => {
    installBridge(() => {
      throw new TypeError("bridge broke");
    });
    await expect(commands.getClip(1)).rejects.toBeInstanceOf(TypeError);
  });
});

describe("channels and events", () => {
  it("hands pieces over in number order and stops at the closing notice", () => {
    const got: string[] = [];
    const ch = new Channel<string>((m) => got.push(m));
    expect(JSON.stringify({ onChunk: ch })).toBe(`{"onChunk":"__CHANNEL__:${ch.id}"}`);
    window.__farrowlune!.channel(ch.id, 1, "b", false);
    expect(got).toEqual([]);
    window.__farrowlune!.channel(ch.id, 0, "a", false);
    window.__farrowlune!.channel(ch.id, 3, null, true);
    window.__farrowlune!.channel(ch.id, 2, "c", false);
    window.__farrowlune!.channel(ch.id, 4, "late", false);
    expect(got).toEqual(["a", "b", "c"]);
  });

  it("delivers broadcasts to listeners until they unsubscribe", () => {
    const seen: unknown[] = [];
    const off = listen("feed-added", (p) => seen.push(p));
    window.__farrowlune!.event("feed-added", { id: 1 });
    off();
    window.__farrowlune!.event("feed-added", { id: 2 });
    expect(seen).toEqual([{ id: 1 }]);
  });
});
