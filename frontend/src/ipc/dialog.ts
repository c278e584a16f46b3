// The shell's file dialogs ("plugin:dialog|open" and "|save"): the chosen
// paths, or null when the user cancelled.

import { invoke } from "./core";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
  directory?: boolean;
  multiple?: boolean;
}

export async function openFileDialog(opts: OpenDialogOptions = {}): Promise<string[] | null> {
  const paths = await invoke<string[] | null>("plugin:dialog|open", { ...opts });
  return Array.isArray(paths) && paths.length > 0 ? paths : null;
}

/** The save dialog: `defaultPath` proposes a file name; the chosen path, or null. */
export async function saveFileDialog(opts: OpenDialogOptions = {}): Promise<string | null> {
  const path = await invoke<string | null>("plugin:dialog|save", { ...opts });
  return typeof path === "string" && path.length > 0 ? path : null;
}
