// The shell's file dialogs ("plugin:dialog|open" and "|save"), with the
// options the desktop shell reads. A cancelled dialog answers null.

import { invoke } from "./core";

export interface FileFilter {
  name: string;
  /** Without the dot. */
  extensions: string[];
}

export interface FileDialogOptions {
  title?: string;
  /** A folder, or the file name a save dialog proposes. */
  defaultPath?: string;
  filters?: FileFilter[];
  /** Pick folders instead of files (open only). */
  directory?: boolean;
  multiple?: boolean;
}

/** The chosen paths, or null when the user cancelled. */
export async function openFileDialog(options: FileDialogOptions): Promise<string[] | null> {
  const r = await invoke<string[] | null>("plugin:dialog|open", { ...options });
  return Array.isArray(r) && r.length > 0 ? r : null;
}

/** The chosen path, or null when the user cancelled. */
export async function saveFileDialog(options: FileDialogOptions): Promise<string | null> {
  const r = await invoke<string | null>("plugin:dialog|save", { ...options });
  return typeof r === "string" && r.length > 0 ? r : null;
}
