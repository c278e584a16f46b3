import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { CoreError, feedChannel, flushPromises, removeFakeCore } from "../test/fakeCore";
import { resetChatSessionsForTests } from "./chat";
import { addClip, readerFixture, renderReader, type ReaderFixture } from "./testReader";

interface Pending {
  clipId: number;
  question: string;
  channel: unknown;
  resolve(v: unknown): void;
  reject(e: unknown): void;
}

describe("article chat", () => {
  let f: ReaderFixture;
  let asked: Pending[];
  beforeEach(() => {
    f = readerFixture();
    resetChatSessionsForTests();
    asked = [];
    f.core.on("get_article_chat_history", (a) =>
      a.clipId === 5
        ? [
            { id: 1, clipId: 5, role: "user", content: "Earlier question", createdAt: 1, model: null, tokensUsed: null },
            { id: 2, clipId: 5, role: "assistant", content: "Earlier answer", createdAt: 2, model: "m", tokensUsed: 3 },
          ]
        : [],
    );
    f.core.on(
      "send_article_chat_message",
      (a) =>
        new Promise((resolve, reject) => {
          asked.push({ clipId: a.clipId as number, question: a.userMessage as string, channel: a.onChunk, resolve, reject: (e) => reject(new CoreError(e)) });
        }),
    );
    vi.spyOn(console, "warn").mockImplementation(() => {});
    addClip(f, 5, "An article about tides.");
    addClip(f, 9, "An article about wind.");
  });
  afterEach(() => {
    cleanup();
    removeFakeCore();
    vi.restoreAllMocks();
  });

  const messages = () =>
    Array.from(screen.getByTestId("chat-messages").querySelectorAll(".fl-chat-message")).map((m) => `${(m as HTMLElement).dataset.role}: ${m.querySelector(".fl-chat-text")!.textContent}`);
  const box = () => screen.getByRole("textbox", { name: "Ask about this article..." }) as HTMLTextAreaElement;

  async function openChat(id = 5) {
    const r = renderReader(f, id);
    await act(() => flushPromises());
    fireEvent.keyDown(window, { key: "c" });
    await act(() => flushPromises());
    return r;
  }

  function type(text: string, key: KeyboardEventInit = { key: "Enter" }) {
    fireEvent.change(box(), { target: { value: text } });
    fireEvent.keyDown(box(), key);
  }

  it("shows the stored chat; pieces fill one answer in their order, and the reply replaces it", async () => {
    await openChat();
    expect(messages()).toEqual(["user: Earlier question", "assistant: Earlier answer"]);
    type("  What moves the tides?  ");
    await act(() => flushPromises());
    expect(asked.map((a) => [a.clipId, a.question])).toEqual([[5, "What moves the tides?"]]);
    expect(messages().slice(2)).toEqual(["user: What moves the tides?", "assistant: Thinking..."]);
    expect(box().value).toBe("");
    act(() => feedChannel(asked[0].channel, [{ index: 1, message: " Moon" }, { index: 0, message: "The" }]));
    expect(messages().at(-1)).toBe("assistant: The Moon");
    act(() => feedChannel(asked[0].channel, [{ index: 3, message: " mostly." }]));
    expect(messages().at(-1)).toBe("assistant: The Moon");
    act(() => feedChannel(asked[0].channel, [{ index: 2, message: "," }, { index: 4, end: true }]));
    expect(messages().at(-1)).toBe("assistant: The Moon, mostly.");
    await act(async () => asked[0].resolve({ id: 4, clipId: 5, role: "assistant", content: "The Moon, mostly.\n(and the Sun)", createdAt: 5, model: "m", tokensUsed: 9 }));
    await act(() => flushPromises());
    expect(messages().at(-1)).toBe("assistant: The Moon, mostly.\n(and the Sun)");
  });

  it("one question at a time; blank ones, Shift Enter and Enter while composing send nothing", async () => {
    await openChat();
    type("   ");
    type("line one", { key: "Enter", shiftKey: true });
    type("かんじ", { key: "Enter", isComposing: true });
    expect(asked).toHaveLength(0);
    type("first");
    await act(() => flushPromises());
    type("second");
    await act(() => flushPromises());
    expect(asked.map((a) => a.question)).toEqual(["first"]);
  });

  it("an answer still streaming when the reader moves on stays with its own clip", async () => {
    const r = await openChat(5);
    type("About tides?");
    await act(() => flushPromises());
    act(() => feedChannel(asked[0].channel, [{ index: 0, message: "Partly" }]));
    r.show(9);
    await act(() => flushPromises());
    fireEvent.keyDown(window, { key: "c" });
    await act(() => flushPromises());
    act(() => feedChannel(asked[0].channel, [{ index: 1, message: " the Moon" }]));
    expect(messages()).toEqual([]);
    expect(screen.getByTestId("chat-messages").textContent).not.toContain("Moon");
    // clip 9 can ask while clip 5's answer is still on its way
    type("About wind?");
    await act(() => flushPromises());
    expect(asked.map((a) => a.clipId)).toEqual([5, 9]);
    await act(async () => asked[0].resolve({ id: 7, role: "assistant", content: "Partly the Moon" }));
    expect(messages()).toEqual(["user: About wind?", "assistant: Thinking..."]);
    r.show(5);
    await act(() => flushPromises());
    fireEvent.keyDown(window, { key: "c" });
    await act(() => flushPromises());
    expect(messages().slice(-2)).toEqual(["user: About tides?", "assistant: Partly the Moon"]);
  });

  it("a refused question shows why under it and comes back into the box", async () => {
    await openChat();
    type("Will it rain?");
    await act(() => flushPromises());
    await act(async () => asked[0].reject("LLM error: connection refused"));
    await act(() => flushPromises());
    expect(messages().slice(2)).toEqual(["user: Will it rain?"]);
    expect(within(screen.getByTestId("chat-messages")).getByRole("alert").textContent).toBe("LLM error: connection refused");
    expect(box().value).toBe("Will it rain?");
    // asking again takes the failed question's place
    type("Will it rain?");
    await act(() => flushPromises());
    expect(messages().slice(2)).toEqual(["user: Will it rain?", "assistant: Thinking..."]);
  });

  it("Clear asks first, then deletes the stored chat", async () => {
    f.core.on("delete_article_chat_history", () => null);
    await openChat();
    fireEvent.click(screen.getByRole("button", { name: "Clear chat" }));
    const dialog = screen.getByRole("dialog", { name: "Clear this chat?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(f.core.count("delete_article_chat_history")).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "Clear chat" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Clear chat" }));
    await act(() => flushPromises());
    expect(f.core.calls.find((c) => c.cmd === "delete_article_chat_history")?.args).toEqual({ clipId: 5 });
    expect(messages()).toEqual([]);
  });

  it("a history that cannot be read leaves an empty, working chat", async () => {
    f.core.on("get_article_chat_history", () => {
      throw new CoreError("Command get_article_chat_history not found");
    });
    await openChat();
    expect(screen.getByText("Couldn't load the earlier chat")).toBeTruthy();
    expect(screen.queryByText("Loading...")).toBeNull();
    type("Still there?");
    await act(() => flushPromises());
    expect(asked).toHaveLength(1);
  });

  it.each([
    [true, true, true, true],
    [true, false, false, true],
    [false, true, false, false],
    [false, false, false, false],
  ])("chat %s, floating button %s: button shown %s, c opens the panel %s", async (enableChat, showChatFab, fab, key) => {
    f.app.set((s) => ({ appConfig: { ...s.appConfig, enableChat, showChatFab } }));
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(!!screen.queryByTestId("chat-fab")).toBe(fab);
    fireEvent.keyDown(window, { key: "c" });
    expect(!!screen.queryByTestId("chat-panel")).toBe(key);
    if (fab) {
      // the box has the focus now: Escape there closes the panel
      fireEvent.keyDown(box(), { key: "Escape" });
      expect(screen.queryByTestId("chat-panel")).toBeNull();
      fireEvent.click(screen.getByTestId("chat-fab"));
      expect(screen.queryByTestId("chat-panel")).toBeTruthy();
    }
  });

  it("resizing writes the size once, when the drag ends", async () => {
    vi.useFakeTimers();
    try {
      f.core.on("patch_ui_config", () => null);
      await openChat();
      const grip = screen.getByTestId("chat-resize");
      fireEvent.pointerDown(grip, { clientX: 600, clientY: 300, pointerId: 1 });
      for (let i = 1; i <= 10; i++) fireEvent.pointerMove(grip, { clientX: 600 - i * 5, clientY: 300 - i * 4, pointerId: 1 });
      await act(async () => vi.advanceTimersByTime(1000));
      expect(f.core.count("patch_ui_config")).toBe(0);
      fireEvent.pointerUp(grip, { clientX: 550, clientY: 260, pointerId: 1 });
      await act(async () => vi.advanceTimersByTime(1000));
      await act(() => flushPromises());
      const patches = f.core.calls.filter((c) => c.cmd === "patch_ui_config").map((c) => JSON.parse(c.args.patchJson as string).entries);
      expect(patches).toHaveLength(1);
      expect(patches[0].chatPanelWidth.value).toBe(430);
      expect(patches[0].chatPanelHeight.value).toBe(540);
      expect(screen.getByTestId("chat-panel").style.width).toBe("430px");
      expect(f.app.get().uiConfig.chatPanelWidth).toBe(430);
    } finally {
      vi.useRealTimers();
    }
  });
});
