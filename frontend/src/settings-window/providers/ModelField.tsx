import { useId, useState } from "react";
import { useTranslation } from "../../i18n/i18n";
import { modelChoices } from "./rules";

/** A text field for the model name with the cached model list under it. */
export function ModelField({
  kind,
  value,
  models,
  onCommit,
}: {
  kind: string;
  value: string;
  models: string[] | null;
  onCommit(model: string): void;
}) {
  const { t } = useTranslation();
  const [typed, setTyped] = useState(value);
  const [open, setOpen] = useState(false);
  const [lastValue, setLastValue] = useState(value);
  if (value !== lastValue) {
    // the record changed under us (a pick after a listing): show it
    setLastValue(value);
    setTyped(value);
  }
  const id = useId();
  const { recommended, others } = modelChoices(kind, models, typed);
  const count = models ? t("settings.providers.modelCount", { count: models.length }) : t("settings.providers.modelsNotFetched");
  const choose = (m: string) => {
    setTyped(m);
    setOpen(false);
    if (m !== value) onCommit(m);
  };
  return (
    <div className="fl-model-field">
      <label htmlFor={id} className="fl-set-label">
        {t("settings.providers.model")} <span className="fl-muted">{count}</span>
      </label>
      <input
        id={id}
        type="text"
        value={typed}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => {
          setTyped(e.target.value);
          setOpen(true);
        }}
        onFocus={() => setOpen(true)}
        onBlur={() => {
          setOpen(false);
          if (typed.trim() !== value) onCommit(typed.trim());
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing) {
            e.preventDefault();
            choose(typed.trim());
          }
        }}
      />
      {open && models && (
        <ul className="fl-model-list" role="listbox" aria-label={t("settings.providers.model")}>
          {recommended.length + others.length === 0 && <li className="fl-muted">{t("settings.providers.noMatchingModels")}</li>}
          {recommended.length > 0 && <li className="fl-model-group">{t("settings.providers.recommended")}</li>}
          {[...recommended, ...others].map((m) => (
            <li
              key={m}
              role="option"
              aria-selected={m === value}
              // keep the focus in the field so its blur does not commit the typed text first
              onMouseDown={(e) => {
                e.preventDefault();
                choose(m);
              }}
            >
              {m}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
