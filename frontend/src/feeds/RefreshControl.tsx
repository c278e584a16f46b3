// The sidebar's refresh control: refresh all feeds, apply held-back updates,
// and the kept refresh errors with their dialog.

import { useState } from "react";
import { useTranslation } from "../i18n/i18n";
import { Dialog } from "../ui/Dialog";
import { Icon } from "../ui/Icon";
import { tourTarget } from "../tour/steps";
import type { FeedStore } from "./feedStore";
import { feedLabel } from "./sidebarTree";
import { useSmallStore } from "./smallStore";

export function RefreshErrorsDialog({ store, onClose }: { store: FeedStore; onClose(): void }) {
  const errors = useSmallStore(store.state, (s) => s.refreshErrors);
  const feeds = useSmallStore(store.state, (s) => s.feeds);
  const [busy, setBusy] = useState(false);
  const remove = async (ids: number[]) => {
    setBusy(true);
    const ok = ids.length === 1 ? await store.removeFeed(ids[0]) : await store.removeFeeds(ids);
    setBusy(false);
    if (ok && store.get().refreshErrors.length === 0) onClose();
  };
  const name = (id: number) => {
    const f = feeds.find((x) => x.id === id);
    return f ? feedLabel(f) : `Feed ${id}`;
  };
  return (
    <Dialog
      title="Feed Refresh Errors"
      onClose={onClose}
      footer={
        <>
          <button type="button" className="fl-button" onClick={onClose}>
            Close
          </button>
          <button
            type="button"
            className="fl-button fl-button-danger"
            disabled={busy || errors.length === 0}
            onClick={() => void remove(errors.map((e) => e.feedId))}
          >
            Remove All
          </button>
        </>
      }
    >
      <p>The following feeds failed to update. They may be dead or temporarily unavailable.</p>
      <ul className="fl-refresh-errors">
        {errors.map((e) => (
          <li key={e.feedId} data-testid={`refresh-error-${e.feedId}`}>
            <div>
              <strong>{name(e.feedId)}</strong>
              <p className="fl-muted">{e.error}</p>
            </div>
            <button type="button" className="fl-button" disabled={busy} onClick={() => void remove([e.feedId])}>
              Remove
            </button>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

export function RefreshControl({ store, onRefresh, label }: { store: FeedStore; onRefresh(): void; label: string }) {
  const { t } = useTranslation();
  const refreshing = useSmallStore(store.state, (s) => s.refreshingAll);
  const pending = useSmallStore(store.state, (s) => s.pendingFeeds !== null);
  const errors = useSmallStore(store.state, (s) => s.refreshErrors.length);
  const [open, setOpen] = useState(false);
  return (
    <span className="fl-refresh-control" {...tourTarget("refresh-all")}>
      {pending ? (
        <button type="button" className="fl-button fl-button-small" onClick={() => store.applyPendingUpdates()}>
          {t("common.applyUpdates")}
        </button>
      ) : (
        <button type="button" className="fl-icon-button" title={label} aria-label={label} disabled={refreshing} onClick={onRefresh}>
          <Icon name="refresh-cw" size={14} className={refreshing ? "fl-spin" : undefined} />
        </button>
      )}
      {errors > 0 && (
        <button
          type="button"
          className="fl-error-count"
          title={`${errors} refresh error${errors > 1 ? "s" : ""}. Click to view.`}
          onClick={() => setOpen(true)}
        >
          {errors}
        </button>
      )}
      {open && <RefreshErrorsDialog store={store} onClose={() => setOpen(false)} />}
    </span>
  );
}
