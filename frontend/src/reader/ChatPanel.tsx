// The floating chat about the article: the stored exchange, the answer as it
// streams in, and a box for the next question. Its size is dragged from the
// top-left corner and kept when the drag ends.

import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { useTranslation } from "../i18n/i18n";
import { useSmallStore } from "../feeds/smallStore";
import { Dialog } from "../ui/Dialog";
import { Icon } from "../ui/Icon";
import { toast } from "../ui/toast";
import type { ChatSession } from "./chat";
import { composing } from "./Tags";
import { errorText } from "./records";

export const CHAT_MIN = { width: 300, height: 280 };
export const CHAT_MAX = { width: 1000, height: 1200 };

export function clampChatSize(width: number, height: number): { width: number; height: number } {
  const maxW = Math.max(CHAT_MIN.width, Math.min(CHAT_MAX.width, window.innerWidth - 32));
  const maxH = Math.max(CHAT_MIN.height, Math.min(CHAT_MAX.height, window.innerHeight - 80));
  return {
    width: Math.round(Math.min(maxW, Math.max(CHAT_MIN.width, width))),
    height: Math.round(Math.min(maxH, Math.max(CHAT_MIN.height, height))),
  };
}

export function ChatPanel({
  session,
  width,
  height,
  onResizeEnd,
  onClose,
}: {
  session: ChatSession;
  width: number;
  height: number;
  onResizeEnd(size: { width: number; height: number }): void;
  onClose(): void;
}) {
  const { t } = useTranslation();
  const state = useSmallStore(session.state, (s) => s);
  const [size, setSize] = useState(() => clampChatSize(width, height));
  const [confirmClear, setConfirmClear] = useState(false);
  const drag = useRef<{ x: number; y: number; width: number; height: number } | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    void session.load();
    input.current?.focus();
  }, [session]);

  // keep the newest words in view while an answer streams in
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [state.entries]);

  const send = () => void session.send(state.draft);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (composing(e)) return;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send();
    } else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    }
  };

  const startResize = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = { x: e.clientX, y: e.clientY, width: size.width, height: size.height };
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const moveResize = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    setSize(clampChatSize(d.width - (e.clientX - d.x), d.height - (e.clientY - d.y)));
  };
  const endResize = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    drag.current = null;
    const next = clampChatSize(d.width - (e.clientX - d.x), d.height - (e.clientY - d.y));
    setSize(next);
    if (next.width !== d.width || next.height !== d.height) onResizeEnd(next);
  };

  const clear = async () => {
    setConfirmClear(false);
    try {
      await session.clear();
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  return (
    <aside className="fl-chat-panel" role="complementary" aria-label={t("chat.title")} data-testid="chat-panel" style={{ width: size.width, height: size.height }}>
      <div
        className="fl-chat-resize"
        role="separator"
        aria-label={t("reader.resizeChat")}
        data-testid="chat-resize"
        onPointerDown={startResize}
        onPointerMove={moveResize}
        onPointerUp={endResize}
        onPointerCancel={endResize}
      />
      <header className="fl-chat-head">
        <Icon name="message-circle" size={14} />
        <h2>{t("chat.title")}</h2>
        <button type="button" className="fl-icon-button" title={t("chat.clear")} aria-label={t("chat.clear")} disabled={state.sending || state.entries.length === 0} onClick={() => setConfirmClear(true)}>
          <Icon name="trash" size={13} />
        </button>
        <button type="button" className="fl-icon-button" title={t("reader.closeChat")} aria-label={t("reader.closeChat")} onClick={onClose}>
          <Icon name="x" size={14} />
        </button>
      </header>
      <div ref={list} className="fl-chat-messages" data-testid="chat-messages" aria-live="polite">
        {state.loading && <p className="fl-muted">{t("reader.loading")}</p>}
        {state.loadError && <p className="fl-muted">{t("reader.chatLoadFailed")}</p>}
        {!state.loading && state.entries.length === 0 && <p className="fl-muted">{t("reader.chatEmpty")}</p>}
        {state.entries.map((m) => (
          <div key={m.key} className={`fl-chat-message is-${m.role}`} data-role={m.role}>
            <div className="fl-chat-text">{m.content || (m.streaming ? t("reader.chatThinking") : "")}</div>
            {m.error && (
              <p className="fl-chat-error" role="alert">
                {m.error}
              </p>
            )}
          </div>
        ))}
      </div>
      <div className="fl-chat-input">
        <textarea
          ref={input}
          rows={2}
          aria-label={t("chat.placeholder")}
          placeholder={t("chat.placeholder")}
          value={state.draft}
          onChange={(e) => session.setDraft(e.target.value)}
          onKeyDown={onKeyDown}
        />
        <button type="button" className="fl-icon-button" title={t("chat.send")} aria-label={t("chat.send")} disabled={state.sending || !state.draft.trim()} onClick={send}>
          <Icon name="send" size={14} />
        </button>
      </div>
      {confirmClear && (
        <Dialog
          title={t("reader.chatClearTitle")}
          onClose={() => setConfirmClear(false)}
          footer={
            <>
              <button type="button" className="fl-button" onClick={() => setConfirmClear(false)}>
                {t("common.cancel")}
              </button>
              <button type="button" className="fl-button fl-button-danger" onClick={() => void clear()}>
                {t("chat.clear")}
              </button>
            </>
          }
        >
          <p>{t("reader.chatClearText")}</p>
        </Dialog>
      )}
    </aside>
  );
}
