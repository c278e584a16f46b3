import { useState } from "react";
import { commands } from "../ipc/bridge";
import { Dialog } from "../ui/Dialog";
import { UpdateDialog, useUpdates } from "./Updates";
import { errorMessage } from "./updater";

export function ResetDatabaseDialog({ onClose }: { onClose(): void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const reset = async () => {
    setBusy(true);
    setError(null);
    try {
      const r = await commands.resetDatabase();
      // On success the application restarts before replying.
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error("Failed to reset database:", e);
      setError(errorMessage(e));
      setBusy(false);
    }
  };
  return (
    <Dialog
      title="Reset Database?"
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="fl-button" onClick={onClose} disabled={busy}>
            Cancel
          </button>
          <button type="button" className="fl-button fl-button-danger" onClick={reset} disabled={busy}>
            {busy ? "Resetting..." : "Reset & Restart"}
          </button>
        </>
      }
    >
      <p>
        This will remove your existing database and create a fresh one.
        <strong> All clips and feeds will be lost.</strong>
      </p>
      <p>The old database will be saved as a backup file, but cannot be automatically restored.</p>
      {error && (
        <p className="fl-error-text" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}

export function RecoveryScreen({ reason, canResetDatabase }: { reason: string; canResetDatabase: boolean }) {
  const [confirming, setConfirming] = useState(false);
  const updates = useUpdates({ silentOnStart: true });
  return (
    <div className="fl-recovery" data-testid="recovery-screen">
      <div className="fl-recovery-card">
        <h1>{canResetDatabase ? "Database Initialization Failed" : "Database Repair Required"}</h1>
        <p>
          {canResetDatabase
            ? "Farrowlune couldn't initialize the database. An update may resolve this issue."
            : "Farrowlune stopped before writing more data. Keep the database, back it up and repair the references shown below."}
        </p>
        <div className="fl-recovery-update">
          <span className="fl-muted">v{updates.version}</span>
          <button type="button" className="fl-button" onClick={updates.checkNow} disabled={updates.checking}>
            Check for Updates
          </button>
        </div>
        <details className="fl-recovery-details">
          <summary>Error details</summary>
          <pre>{reason}</pre>
        </details>
        <div className="fl-recovery-actions">
          <button
            type="button"
            className="fl-button"
            onClick={() => commands.openDataFolder().catch((e) => console.error("Failed to open data folder:", e))}
          >
            Open Data Folder
          </button>
          {canResetDatabase && (
            <button type="button" className="fl-button fl-button-danger" onClick={() => setConfirming(true)}>
              Reset Database
            </button>
          )}
        </div>
      </div>
      {confirming && <ResetDatabaseDialog onClose={() => setConfirming(false)} />}
      {updates.available && <UpdateDialog update={updates.available} onClose={updates.dismiss} />}
    </div>
  );
}
