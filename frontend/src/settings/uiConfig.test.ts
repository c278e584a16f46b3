import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseUiConfig, UiConfigClient, UiConfigPatchFailure, defaultUiSettings } from "./uiConfig";
import type { Result } from "../ipc/commands";
import type { UiConfigPatchError } from "../ipc/types";
import { flushPromises } from "../test/fakeCore";

type Reply = Result<null, UiConfigPatchError | string>;
type Entries = Record<string, { value: unknown; operationId: string; attempt: string }>;

function harness(replies: Reply[] = []) {
  const sent: Entries[] = [];
  const broadcasts: unknown[] = [];
  const send = vi.fn(async (json: string) => {
    sent.push(JSON.parse(json).entries);
    return (replies.shift() ?? { status: "ok", data: null }) as Result<null, UiConfigPatchError>;
  });
  const client = new UiConfigClient({
    send,
    broadcast: async (_e, p) => {
      broadcasts.push(p);
    },
    label: () => "main",
    sessionA: "A",
    sessionB: "B",
  });
  return { client, sent, broadcasts, replies };
}

const io: Reply = { status: "error", error: { kind: "io", message: "disk full" } };
const invalid: Reply = { status: "error", error: { kind: "validation", message: "Unknown UiConfig key: x" } };

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("direct patches", () => {
  it("gives every call one id shared by its keys, drops undefined keys, and sends in call order", async () => {
    const { client, sent, broadcasts } = harness();
    const p1 = client.patch({ listWidth: 300, zenMaxWidth: 900, sidebarWidth: undefined });
    const p2 = client.patch({ listWidth: 310 }, { silent: true });
    await Promise.all([p1, p2]);
    expect(sent).toEqual([
      {
        listWidth: { value: 300, operationId: "ui:A:1", attempt: "initial" },
        zenMaxWidth: { value: 900, operationId: "ui:A:1", attempt: "initial" },
      },
      { listWidth: { value: 310, operationId: "ui:A:2", attempt: "initial" } },
    ]);
    expect(broadcasts).toEqual([{ source: "ui", windowLabel: "main" }]);
  });

  it("turns error replies into failures that say whether a retry can help, and keeps the chain going", async () => {
    const { client, sent } = harness([io, invalid]);
    const a = client.patch({ listWidth: 1 }).catch((e) => e);
    const b = client.patch({ listWidth: 2 }).catch((e) => e);
    const c = client.patch({ listWidth: 3 });
    const [ea, eb] = await Promise.all([a, b, c]);
    expect(ea).toBeInstanceOf(UiConfigPatchFailure);
    expect([ea.message, ea.retryable]).toEqual(["disk full", true]);
    expect([eb.message, eb.retryable]).toEqual(["Unknown UiConfig key: x", false]);
    expect(sent).toHaveLength(3);
  });
});

describe("batched writes", () => {
  it("debounces 200 ms after the last write and keeps the newest value of a key", async () => {
    const { client, sent, broadcasts } = harness();
    client.writeDebounced({ sidebarWidth: 250 });
    await vi.advanceTimersByTimeAsync(150);
    client.writeDebounced({ sidebarWidth: 260, previewPanelWidth: 410 });
    await vi.advanceTimersByTimeAsync(199);
    expect(sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([
      {
        sidebarWidth: { value: 260, operationId: "ui:B:2", attempt: "initial" },
        previewPanelWidth: { value: 410, operationId: "ui:B:2", attempt: "initial" },
      },
    ]);
    expect(broadcasts).toEqual([{ source: "ui", windowLabel: "main" }]);
  });

  it("an immediate write cancels the timer and sends everything queued", async () => {
    const { client, sent } = harness();
    client.writeDebounced({ sidebarWidth: 250 });
    await client.writeImmediate({ isSidebarOpen: false });
    expect(Object.keys(sent[0])).toEqual(["sidebarWidth", "isSidebarOpen"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent).toHaveLength(1);
  });

  it("retries an io failure once with the same ids marked retry", async () => {
    const { client, sent, broadcasts } = harness([io]);
    await client.writeImmediate({ isTagsExpanded: false });
    expect(sent).toEqual([
      { isTagsExpanded: { value: false, operationId: "ui:B:1", attempt: "initial" } },
      { isTagsExpanded: { value: false, operationId: "ui:B:1", attempt: "retry" } },
    ]);
    expect(broadcasts).toHaveLength(1);
  });

  it("drops a validation failure without retrying", async () => {
    const { client, sent, broadcasts } = harness([invalid]);
    await client.writeImmediate({ isTagsExpanded: false });
    await vi.advanceTimersByTimeAsync(60000);
    expect(sent).toHaveLength(1);
    expect(broadcasts).toHaveLength(0);
    expect(console.error).toHaveBeenCalledWith("[storeUtils] Rejected invalid UI config patch:", expect.anything());
  });

  it("backs off 1 s, 2 s, 4 s ... up to 30 s after failed rounds, requeueing unchanged keys", async () => {
    const { client, sent } = harness(Array(40).fill(io));
    const roundStarts: number[] = [];
    const t0 = Date.now();
    await client.writeImmediate({ sidebarWidth: 200 });
    roundStarts.push(0);
    for (let rounds = 1; rounds < 8; ) {
      const before = sent.length;
      await vi.advanceTimersByTimeAsync(100);
      if (sent.length !== before) {
        expect(sent.length - before).toBe(2); // initial send and its one retry
        roundStarts.push(Date.now() - t0);
        rounds++;
      }
    }
    const gaps = roundStarts.slice(1).map((t, i) => t - roundStarts[i]);
    expect(gaps).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    expect(sent.at(-1)).toEqual({ sidebarWidth: { value: 200, operationId: "ui:B:1", attempt: "retry" } });
  });

  it("a key written anew while a round fails is sent with its new value and id; others keep theirs", async () => {
    const { client, sent, replies } = harness([io, io]);
    await client.writeImmediate({ sidebarWidth: 200, listWidth: 500 });
    client.writeDebounced({ sidebarWidth: 210 });
    replies.length = 0;
    await vi.advanceTimersByTimeAsync(200);
    expect(sent.at(-1)).toEqual({
      listWidth: { value: 500, operationId: "ui:B:1", attempt: "retry" },
      sidebarWidth: { value: 210, operationId: "ui:B:2", attempt: "initial" },
    });
    await vi.advanceTimersByTimeAsync(60000);
    await flushPromises();
    expect(sent).toHaveLength(3);
  });
});

describe("reading", () => {
  it.each([
    [null, {}],
    ["not json", {}],
    ["[1,2]", {}],
    ['{"listWidth":520,"isSidebarOpen":null,"zenMaxWidth":1200}', { listWidth: 520, zenMaxWidth: 1200 }],
    ['{"clipsSectionOrder":["tags","activity","savedSearches"]}', { clipsSectionOrder: ["tags", "activity", "savedSearches"] }],
    ['{"clipsSectionOrder":["tags","tags","activity"]}', {}],
    ['{"clipsSectionOrder":["tags","activity"]}', {}],
    ['{"clipsSectionOrder":["tags","activity","savedSearches","filters"]}', {}],
    ['{"clipsSectionOrder":["tags","activity","filters"]}', {}],
    ['{"feedsSectionOrder":["tags"]}', {}],
  ])("parses %j over the defaults", (text, overrides) => {
    expect(parseUiConfig(text)).toEqual({ ...defaultUiSettings(), ...overrides });
  });
});
