// The feed views' window-level dialog: a save that could not fetch its
// article offers the original page in the browser.

import { useState } from "react";
import { Dialog } from "../ui/Dialog";
import { openInBrowser } from "../ui/openExternal";
import { feedStore, type FeedStore } from "./feedStore";
import { useSmallStore } from "./smallStore";

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

export function FetchFailureDialog({ store = feedStore() }: { store?: FeedStore }) {
  const failure = useSmallStore(store.state, (s) => s.saveFailure);
  const [openError, setOpenError] = useState<string | null>(null);
  if (!failure) return null;
  const close = () => {
    setOpenError(null);
    store.clearSaveFailure();
  };
  return (
    <Dialog
      title="📡 Couldn't fetch article content"
      onClose={close}
      footer={
        <>
          <button type="button" className="fl-button" onClick={close}>
            Cancel
          </button>
          <button
            type="button"
            className="fl-button fl-button-primary"
            onClick={() =>
              openInBrowser(failure.url).then(close, (e) => {
                setOpenError(errorText(e));
              })
            }
          >
            Open in Browser
          </button>
        </>
      }
    >
      <p>The site might be protected by bot detection (like X/Twitter) or is currently unreachable.</p>
      <pre className="fl-error-text">{failure.error}</pre>
      <p>Would you like to open the original link in your browser instead?</p>
      {openError && <p className="fl-field-error">{openError}</p>}
    </Dialog>
  );
}
