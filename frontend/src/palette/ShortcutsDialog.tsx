import { formatShortcut } from "../keyboard/keyboard";
import { Dialog } from "../ui/Dialog";

const M = (k: string) => formatShortcut(["Mod", k]);
const MS = (k: string) => formatShortcut(["Mod", "Shift", k]);

export const SHORTCUT_SECTIONS: { title: string; rows: [string, string][] }[] = [
  { title: "General", rows: [["?", "Show shortcuts"], [M("K"), "Command Palette"], [M(","), "Settings"]] },
  {
    title: "Navigation",
    rows: [["j", "Next item"], ["k", "Previous item"], ["Enter", "Open item"], ["Esc", "Clear selection / Close"], [M("1"), "Switch to Library"], [M("2"), "Switch to Feeds"]],
  },
  { title: "Feeds", rows: [[M("R"), "Refresh feeds"]] },
  { title: "Actions", rows: [["e", "Archive"], ["s", "Star / Unstar"], ["r", "Read Later"], ["#", "Delete"], ["z", "Undo"]] },
  {
    title: "Reader",
    rows: [
      ["c", "Chat"], ["t", "Tag"], ["a", "Toggle article"], ["o", "Open in browser"], [`${M("K")} Z`, "Toggle Zen Mode"],
      ["n", "Scroll down"], ["p", "Scroll up"], ["Space", "Page down"], [formatShortcut(["Shift", "Space"]), "Page up"],
      [MS("F"), "Find in article"], [MS("S"), "Generate AI summary"], [MS("C"), "Generate AI comments"],
    ],
  },
];

export function ShortcutsDialog({ onClose }: { onClose(): void }) {
  return (
    <Dialog title="Keyboard Shortcuts" onClose={onClose} className="fl-shortcuts" footer={<span className="fl-muted">Press Esc to close</span>}>
      <div className="fl-shortcuts-grid">
        {SHORTCUT_SECTIONS.map((s) => (
          <section key={s.title}>
            <h3>{s.title}</h3>
            <dl>
              {s.rows.map(([keys, what]) => (
                <div key={what} className="fl-shortcut-row">
                  <dt>{what}</dt>
                  <dd>
                    <kbd className="fl-kbd">{keys}</kbd>
                  </dd>
                </div>
              ))}
            </dl>
          </section>
        ))}
      </div>
    </Dialog>
  );
}
