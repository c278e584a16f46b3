import { useMemo, useRef, useState } from "react";
import { THEMES } from "../theme/themes";
import { useTheme } from "../theme/ThemeProvider";
import { Palette, type PaletteEntry } from "./Palette";

/** Lists every theme in both modes; moving previews, choosing keeps, closing restores. */
export function ThemePalette({ onClose }: { onClose(): void }) {
  const theme = useTheme();
  const [query, setQuery] = useState("");
  const chosen = useRef(false);

  const entries = useMemo<PaletteEntry[]>(
    () =>
      (["light", "dark"] as const).flatMap((mode) =>
        THEMES.map((t) => ({
          id: `${mode}-${t.id}`,
          group: mode === "light" ? "Light Themes" : "Dark Themes",
          label: t.name,
          keywords: [t.description, t.id, mode],
          hint: t.description,
          run: () => {
            chosen.current = true;
            theme.setThemeId(t.id);
            theme.setMode(mode);
            theme.endPreview();
            onClose();
          },
        })),
      ),
    [theme.setThemeId, theme.setMode, theme.endPreview, onClose],
  );

  const close = () => {
    if (!chosen.current) theme.endPreview();
    onClose();
  };

  return (
    <Palette
      title="Color theme"
      placeholder="Select Color Theme"
      emptyText="No themes found."
      entries={entries}
      onClose={close}
      query={query}
      onQueryChange={setQuery}
      onHighlight={(e) => {
        const [mode, ...rest] = e.id.split("-");
        const id = rest.join("-") as (typeof THEMES)[number]["id"];
        theme.preview(id, mode as "light" | "dark");
      }}
    />
  );
}
