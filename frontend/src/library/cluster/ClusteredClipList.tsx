import type { LibraryRuntime } from "../runtime";

export function ClusteredClipList(_: { runtime: LibraryRuntime }) {
  return null;
}
