import { useEffect, useSyncExternalStore } from "react";
import { showOpenFailures } from "./openExternal";
import { currentToasts, dismissToast, runToastAction, subscribeToasts } from "./toast";

/** A window's toast area; it also tells of the links the core could not open for this window. */
export function Toaster() {
  const toasts = useSyncExternalStore(subscribeToasts, currentToasts, currentToasts);
  useEffect(() => showOpenFailures(), []);
  return (
    <div className="fl-toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`fl-toast fl-toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
          <div className="fl-toast-text">
            <span className="fl-toast-message">{t.message}</span>
            {t.description && <span className="fl-toast-description">{t.description}</span>}
          </div>
          {t.action && (
            <button type="button" className="fl-toast-action" onClick={() => runToastAction(t.id)}>
              {t.action.label}
            </button>
          )}
          <button type="button" aria-label="Dismiss" onClick={() => dismissToast(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
