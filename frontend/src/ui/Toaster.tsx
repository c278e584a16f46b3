import { useSyncExternalStore } from "react";
import { currentToasts, dismissToast, runToastAction, subscribeToasts } from "./toast";

export function Toaster() {
  const toasts = useSyncExternalStore(subscribeToasts, currentToasts, currentToasts);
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
