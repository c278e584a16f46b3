import { LANGUAGES, useTranslation } from "../../i18n/i18n";
import { AiUsageCard } from "../AiUsageCard";
import { Row, Section } from "../controls";
import { ProviderEditor } from "../providers/ProviderEditor";
import { useSettingsRecords } from "../records";

export function ProvidersTab({ expand, counter }: { expand: string | null; counter: number }) {
  const { t } = useTranslation();
  const { app, update } = useSettingsRecords();
  return (
    <>
      <Section title={t("settings.providers.title")}>
        <ProviderEditor expand={expand} counter={counter} />
      </Section>
      <Section title={t("settings.providers.aiResponse")}>
        <Row label={t("settings.providers.responseLanguage")} description={t("settings.providers.responseLanguageDescription")}>
          <select
            aria-label={t("settings.providers.responseLanguage")}
            value={app?.preferredLanguage || "auto"}
            onChange={(e) => void update({ preferredLanguage: e.target.value })}
          >
            <option value="auto">{t("settings.providers.sameAsDisplay")}</option>
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.name}
              </option>
            ))}
          </select>
        </Row>
      </Section>
      <AiUsageCard />
    </>
  );
}
