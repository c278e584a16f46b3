// Icons by name at run time (cluster icons arrive as names): kebab-case or
// PascalCase Lucide names, with a fallback for names we do not know.

import { icons, type LucideProps } from "lucide-react";

function pascal(name: string): string {
  return name
    .split(/[-_\s]+/)
    .filter(Boolean)
    .map((p) => p[0].toUpperCase() + p.slice(1))
    .join("");
}

export function iconFor(name: string | null | undefined) {
  if (!name) return null;
  const table = icons as Record<string, (typeof icons)[keyof typeof icons]>;
  return table[name] ?? table[pascal(name)] ?? null;
}

export function Icon({ name, fallback = "Circle", ...props }: { name: string | null | undefined; fallback?: string } & LucideProps) {
  const C = iconFor(name) ?? iconFor(fallback) ?? icons.Circle;
  return <C aria-hidden="true" {...props} />;
}
