import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../ipc/bridge";
import { toast } from "../ui/toast";
import { Dialog } from "../ui/Dialog";
import { useAppState } from "./appState";
import { checkForUpdate, errorMessage, installUpdateAndRestart, type UpdateInfo } from "./updater";

export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    commands.getAppInfo().then(
      (info) => setVersion(String((info as { version?: string }).version ?? "")),
      () => {},
    );
  }, []);
  return version;
}

/**
 * Update checks: a silent one once the settings are loaded (unless switched
 * off), and manual ones that report their outcome.
 */
export function useUpdates(opts: { silentOnStart: boolean }) {
  const [available, setAvailable] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const loaded = useAppState((s) => s.appConfigLoaded);
  const enabled = useAppState((s) => s.appConfig.checkUpdatesOnStartup);
  const version = useAppVersion();
  const silentDone = useRef(false);

  useEffect(() => {
    if (!opts.silentOnStart || !loaded || silentDone.current || enabled === false) return;
    silentDone.current = true;
    checkForUpdate().then(
      (u) => u && setAvailable(u),
      (e) => console.warn("Silent update check failed:", e),
    );
  }, [opts.silentOnStart, loaded, enabled]);

  const checkNow = useCallback(async () => {
    setChecking(true);
    try {
      const u = await checkForUpdate();
      if (u) setAvailable(u);
      else toast.success(`You are up to date! (v${version})`);
    } catch (e) {
      toast.error(`Failed to check for updates: ${errorMessage(e)}`);
    } finally {
      setChecking(false);
    }
  }, [version]);

  return { available, dismiss: () => setAvailable(null), checkNow, checking, version };
}

export function UpdateDialog({ update, onClose }: { update: UpdateInfo; onClose(): void }) {
  const [busy, setBusy] = useState(false);
  const install = async () => {
    setBusy(true);
    try {
      const stop = await commands.stopAfm().catch((e) => ({ status: "error" as const, error: errorMessage(e) }));
      if (stop.status === "error") console.warn("Failed to stop model sidecar before update:", stop.error);
      await installUpdateAndRestart();
    } catch (e) {
      toast.error(`Failed to update: ${errorMessage(e)}`);
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={`Update Available — ${update.version}`}
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="fl-button" onClick={onClose} disabled={busy}>
            Cancel
          </button>
          <button type="button" className="fl-button fl-button-primary" onClick={install} disabled={busy}>
            {busy ? "Updating..." : "Update & Restart"}
          </button>
        </>
      }
    >
      <p className="fl-pre">{update.notes || "New version is available."}</p>
    </Dialog>
  );
}
