// The shell's updater service, reached like the key-value store: a check,
// an install, and a restart.

import { invoke } from "../ipc/core";

export interface UpdateInfo {
  version: string;
  notes: string | null;
}

/** Resolves to the available update, or null when this version is current. */
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const r = await invoke<{ version?: string; notes?: string | null; body?: string | null } | null>("plugin:updater|check");
  if (!r || !r.version) return null;
  return { version: r.version, notes: r.notes ?? r.body ?? null };
}

export async function installUpdateAndRestart(): Promise<void> {
  await invoke("plugin:updater|download_and_install");
  await invoke("plugin:process|restart");
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  return JSON.stringify(e);
}
