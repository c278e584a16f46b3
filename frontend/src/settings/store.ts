// "settings.json" through the shell's key-value store. The core holds the
// same in-memory copy of the file, so what we set here is what the core
// reads next; we save 100 ms after the last change.

import { invoke } from "../ipc/core";
import { commands } from "../ipc/bridge";
import { toast } from "../ui/toast";

export const SETTINGS_FILE = "settings.json";
export const AUTOSAVE_MS = 100;

export interface SettingsStore {
  /** Where the values go: the settings file, or this web view's storage only. */
  readonly backing: "file" | "local";
  get<T = unknown>(key: string): Promise<T | null>;
  set(key: string, value: unknown): Promise<void>;
  /** Writes pending changes now. */
  save(): Promise<void>;
}

class FileStore implements SettingsStore {
  readonly backing = "file" as const;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly path: string) {}

  /** The store answers {exists, value}; a missing key reads as null. */
  async get<T>(key: string): Promise<T | null> {
    const r = await invoke<{ exists?: boolean; value?: T | null } | null>("plugin:store|get", { path: this.path, key });
    return r && r.exists ? (r.value ?? null) : null;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke("plugin:store|set", { path: this.path, key, value });
    this.scheduleSave();
  }

  async save(): Promise<void> {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    await invoke("plugin:store|save", { path: this.path });
  }

  private scheduleSave() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      invoke("plugin:store|save", { path: this.path }).catch((e) =>
        console.error("Failed to save settings:", e),
      );
    }, AUTOSAVE_MS);
  }
}

/** Keeps values in local storage as "settings.json:<key>"; nothing reaches the file. */
class LocalStore implements SettingsStore {
  readonly backing = "local" as const;

  async get<T>(key: string): Promise<T | null> {
    const raw = window.localStorage.getItem(`${SETTINGS_FILE}:${key}`);
    if (raw === null) return null;
    try {
      return JSON.parse(raw) as T;
    } catch {
      return null;
    }
  }

  async set(key: string, value: unknown): Promise<void> {
    window.localStorage.setItem(`${SETTINGS_FILE}:${key}`, JSON.stringify(value));
  }

  async save(): Promise<void> {}
}

let opening: Promise<SettingsStore> | null = null;

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

async function open(): Promise<SettingsStore> {
  try {
    const dir = await commands.getAppDataDir();
    if (dir.status === "error") throw new Error(dir.error);
    const path = `${dir.data.replace(/\/+$/, "")}/${SETTINGS_FILE}`;
    await invoke("plugin:store|load", { path });
    return new FileStore(path);
  } catch (e) {
    console.error("Failed to open settings store:", e);
    // Said once per page: the user must know changes will not survive.
    toast.error(`Settings are not being saved: ${errorText(e)}`);
    return new LocalStore();
  }
}

/** The page's one settings store, opened on first use. */
export function settingsStore(): Promise<SettingsStore> {
  if (!opening) opening = open();
  return opening;
}

/** For tests: forget the opened store so the next call opens again. */
export function resetSettingsStoreForTests(): void {
  opening = null;
}
