import { useSyncExternalStore } from "react";
import { currentToasts, dismissToast, subscribeToasts } from "./toast";

export function Toaster() {
  const toasts = useSyncExternalStore(subscribeToasts, currentToasts, currentToasts);
  return (
    <div className="fl-toasts" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className={`fl-toast fl-toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
          <span>{t.message}</span>
          <button type="button" aria-label="Dismiss" onClick={() => dismissToast(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
