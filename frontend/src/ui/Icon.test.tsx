import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Icon, iconFor, loadIconTable } from "./Icon";

// The icon an <Icon> drew, by the class Lucide gives each icon.
function drawn(el: HTMLElement): string | null {
  const svg = el.querySelector("svg");
  if (!svg) return null;
  return [...svg.classList].find((c) => c.startsWith("lucide-")) ?? (svg.children.length === 0 ? "empty" : "?");
}

// One module instance for the file: the table starts unloaded.
describe("icons by name", () => {
  it("the frame's icons are there at once; a name outside them draws an empty box of its size until the table arrives", async () => {
    expect(iconFor("refresh-cw")).toBeTruthy();
    expect(iconFor("brain circuit")).toBeUndefined();
    expect(iconFor("no-such-icon")).toBeUndefined();
    const frame = render(<Icon name="star" />);
    expect(drawn(frame.container)).toBe("lucide-star");
    const other = render(<Icon name="brain-circuit" size={14} />);
    expect(drawn(other.container)).toBe("empty");
    expect(other.container.querySelector("svg")!.getAttribute("width")).toBe("14");
    await act(() => loadIconTable());
    expect(drawn(other.container)).toBe("lucide-brain-circuit");
  });

  it.each([
    ["refresh-cw", "lucide-refresh-cw"],
    ["RefreshCw", "lucide-refresh-cw"],
    ["folder_open", "lucide-folder-open"],
    ["brain circuit", "lucide-brain-circuit"],
    ["no-such-icon", "lucide-circle"],
    ["", "lucide-circle"],
    [null, "lucide-circle"],
  ])("%j draws %s once the table is there (unknown names: the fallback)", async (name, cls) => {
    await loadIconTable();
    expect(drawn(render(<Icon name={name} />).container)).toBe(cls);
  });

  it("a caller's own fallback replaces an unknown name", async () => {
    await loadIconTable();
    expect(iconFor("no-such-icon")).toBeNull();
    expect(drawn(render(<Icon name="no-such-icon" fallback="star" />).container)).toBe("lucide-star");
  });
});

describe("icon names that arrive as data", () => {
  it("every name the icon set exports for an icon finds that icon, its older names too", async () => {
    await loadIconTable();
    const pkg = (await import("lucide-react")) as unknown as Record<string, unknown> & { icons: Record<string, unknown> };
    const icons = new Set(Object.values(pkg.icons));
    const names = Object.keys(pkg).filter((k) => icons.has(pkg[k]));
    expect(names.length).toBeGreaterThan(Object.keys(pkg.icons).length);
    // the frame's own icons come from their single modules: the same icon, by its name
    const iconName = (c: unknown) => (c as { displayName?: string } | null | undefined)?.displayName;
    expect(names.filter((name) => !iconName(pkg[name]) || iconName(iconFor(name)) !== iconName(pkg[name]))).toEqual([]);
  });

  it.each([
    // older names of the set, as a model writes them
    ["Waves", "lucide-waves-horizontal"],
    ["Building2", "lucide-building-complex"],
    ["HelpCircle", "lucide-circle-question-mark"],
    ["help-circle", "lucide-circle-question-mark"],
    ["Wheat", "lucide-wheat"],
    ["WheatIcon", "lucide-wheat"],
    // names that are no icon draw the fallback
    ["constructor", "lucide-circle"],
    ["__proto__", "lucide-circle"],
    ["toString", "lucide-circle"],
    ["hasOwnProperty", "lucide-circle"],
    ["createLucideIcon", "lucide-circle"],
    ["Icon", "lucide-circle"],
    ["icons", "lucide-circle"],
    ["LucideProvider", "lucide-circle"],
  ])("%j draws %s", async (name, cls) => {
    await loadIconTable();
    expect(drawn(render(<Icon name={name} />).container)).toBe(cls);
  });
});
