import type { LibraryRuntime } from "../runtime";

export interface ClusterIndexEntry {
  id: string;
  label: string;
  icon: string;
  count: number;
}

export function useClusterIndexEntries(_runtime: LibraryRuntime): ClusterIndexEntry[] {
  return [];
}

export function ClusterIndex(_: { runtime: LibraryRuntime; entries: ClusterIndexEntry[] }) {
  return null;
}
