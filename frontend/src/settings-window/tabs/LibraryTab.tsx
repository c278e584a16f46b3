import { useEffect, useRef } from "react";
import { useTranslation } from "../../i18n/i18n";
import { Row, Section, SliderRow, SwitchRow } from "../controls";
import { switchValue, useSettingsRecords } from "../records";
import { TagManager } from "../tags/TagManager";
import type { AppSettings } from "../../settings/appConfig";

/** What the chat sliders show for a stored value; null means the core's own default. */
export function chatContextLength(app: AppSettings | null): number {
  const v = app?.articleChatContextLength;
  return typeof v === "number" ? v : 8000;
}

export function chatHistoryLimit(app: AppSettings | null): number {
  const v = app?.articleChatHistoryLimit;
  return typeof v === "number" ? v : 10;
}

export function LibraryTab({ active, expand, counter }: { active: boolean; expand: string | null; counter: number }) {
  const { t } = useTranslation();
  const { app, update } = useSettingsRecords();
  const chat = useRef<HTMLElement>(null);

  // "chat" brings the chat section to the top on opening and on every request for it.
  useEffect(() => {
    if (active && expand === "chat") chat.current?.scrollIntoView?.({ behavior: "smooth", block: "start" });
  }, [active, expand, counter]);

  const sw = (key: keyof AppSettings, label: string, description?: string) => (
    <SwitchRow label={label} description={description} checked={switchValue(app, key)} onChange={(v) => void update({ [key]: v })} />
  );
  const fontSize = typeof app?.readerFontSizePx === "number" ? app.readerFontSizePx : 16;
  const context = chatContextLength(app);
  const history = chatHistoryLimit(app);
  return (
    <>
      <Section title={t("settings.library.ai")}>
        {sw("enableClusteredInbox", t("settings.library.clustering"), t("settings.library.clusteringDescription"))}
        {sw("enableSummaryFeature", t("settings.library.summary"))}
        {sw("enablePerspectivesFeature", t("settings.library.comments"))}
        {sw("enableChat", t("settings.library.chat"))}
      </Section>
      <Section title={t("settings.library.readerAppearance")}>
        <SliderRow
          label={t("settings.library.fontSize")}
          min={12}
          max={22}
          step={0.5}
          value={fontSize}
          display={`${fontSize}px`}
          onChange={(v) => void update({ readerFontSizePx: v })}
        />
      </Section>
      <Section title={t("settings.library.readingProgress")}>
        {sw("enableReadingProgress", t("settings.library.readingProgress"), t("settings.library.readingProgressDescription"))}
      </Section>
      <Section title={t("settings.library.richEmbeds")}>{sw("enableRichEmbeds", t("settings.library.showRichEmbeds"))}</Section>
      <Section ref={chat} title={t("settings.library.chatBehavior")} className="fl-chat-behavior">
        {sw("showChatFab", t("settings.library.showChatButton"))}
        <Row label={t("settings.library.systemPrompt")}>
          <textarea
            aria-label={t("settings.library.systemPrompt")}
            rows={4}
            value={app?.articleChatSystemPrompt ?? ""}
            onChange={(e) => void update({ articleChatSystemPrompt: e.target.value })}
          />
        </Row>
        <SliderRow
          label={t("settings.library.contextLength")}
          min={0}
          max={10000}
          step={500}
          value={context}
          display={context === 0 ? t("settings.library.unlimited") : t("settings.library.chars", { count: context })}
          onChange={(v) => void update({ articleChatContextLength: v })}
        />
        <SliderRow
          label={t("settings.library.historyLimit")}
          min={1}
          max={20}
          step={1}
          value={history}
          display={t("settings.library.turns", { count: history })}
          onChange={(v) => void update({ articleChatHistoryLimit: v })}
        />
      </Section>
      <Section title={t("settings.library.manageTags")}>
        <TagManager />
      </Section>
    </>
  );
}
