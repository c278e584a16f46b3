// The add-feed dialog: an address or a keyword, previewed before anything is
// stored; a page address without a feed of its own falls back to discovery;
// an OPML file's feeds can be picked and imported.

import { useEffect, useRef, useState } from "react";
import { commands } from "../ipc/bridge";
import { openFileDialog } from "../ipc/dialog";
import type { DiscoveredFeed, FeedPreviewResult, OpmlFeed, OpmlParseResult } from "../ipc/types";
import { Dialog } from "../ui/Dialog";
import type { FeedStore } from "./feedStore";
import { isAddress, keywordFeedUrl, LOCALE_CHOICES, localeForTag, systemLanguageTag, type FeedLocale } from "./keywordFeed";

export const RESET_AFTER_CLOSE_MS = 200;
export const ADD_FAILED = "Failed to add feed. It may already be registered.";

type Step = "input" | "preview" | "opml";

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

interface DialogFields {
  step: Step;
  text: string;
  locale: FeedLocale;
  keyword: string | null;
  discovered: DiscoveredFeed[] | null;
  previewUrl: string | null;
  preview: FeedPreviewResult | null;
  previewing: boolean;
  discovering: boolean;
  adding: boolean;
  parsing: boolean;
  importing: boolean;
  previewError: string | null;
  discoverError: string | null;
  addError: string | null;
  opmlError: string | null;
  opml: OpmlParseResult | null;
  selected: boolean[];
  iconFailed: boolean;
}

function initialFields(): DialogFields {
  return {
    step: "input",
    text: "",
    locale: localeForTag(systemLanguageTag()),
    keyword: null,
    discovered: null,
    previewUrl: null,
    preview: null,
    previewing: false,
    discovering: false,
    adding: false,
    parsing: false,
    importing: false,
    previewError: null,
    discoverError: null,
    addError: null,
    opmlError: null,
    opml: null,
    selected: [],
    iconFailed: false,
  };
}

/** The selected feeds, each address once (the first selected one). */
export function selectedOpmlFeeds(feeds: OpmlFeed[], selected: boolean[]): OpmlFeed[] {
  const seen = new Set<string>();
  const out: OpmlFeed[] = [];
  feeds.forEach((f, i) => {
    if (!selected[i] || seen.has(f.url)) return;
    seen.add(f.url);
    out.push(f);
  });
  return out;
}

export function AddFeedDialog({ open, onClose, store }: { open: boolean; onClose(): void; store: FeedStore }) {
  const [f, setF] = useState<DialogFields>(initialFields);
  const set = (patch: Partial<DialogFields>) => setF((s) => ({ ...s, ...patch }));
  const resetTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // A reply for a closed or reset dialog must not reopen its state.
  const generation = useRef(0);

  useEffect(() => {
    if (open) {
      if (resetTimer.current) clearTimeout(resetTimer.current);
      resetTimer.current = null;
      return;
    }
    resetTimer.current = setTimeout(() => {
      resetTimer.current = null;
      generation.current++;
      setF(initialFields());
    }, RESET_AFTER_CLOSE_MS);
    return () => {
      if (resetTimer.current) clearTimeout(resetTimer.current);
    };
  }, [open]);

  if (!open) return null;

  const current = () => generation.current;

  /** Previews one candidate; true when it worked. */
  const preview = async (url: string, keyword: string | null): Promise<{ ok: true } | { ok: false; error: string }> => {
    const gen = current();
    set({ previewing: true, previewError: null });
    let result: { ok: true } | { ok: false; error: string };
    try {
      const r = await commands.previewFeed(url);
      if (r.status === "error") throw r.error;
      if (gen !== current()) return { ok: true };
      set({ step: "preview", previewUrl: url, preview: r.data, keyword, iconFailed: false, addError: null });
      result = { ok: true };
    } catch (e) {
      result = { ok: false, error: errorText(e) };
    }
    if (gen === current()) set({ previewing: false });
    return result;
  };

  const discover = async (text: string) => {
    const gen = current();
    set({ discovering: true, discovered: null, discoverError: null });
    try {
      const r = await commands.discoverFeed(text);
      if (r.status === "error") throw r.error;
      if (gen !== current()) return;
      if (r.data.length === 0) set({ discoverError: "No feeds found on this page" });
      else set({ discovered: r.data });
    } catch (e) {
      if (gen === current()) set({ discoverError: errorText(e) });
    }
    if (gen === current()) set({ discovering: false });
  };

  const submit = async () => {
    const text = f.text.trim();
    if (!text || f.previewing || f.discovering) return;
    const address = isAddress(text);
    const candidate = address ? text : keywordFeedUrl(text, f.locale);
    set({ discovered: null, discoverError: null });
    const r = await preview(candidate, address ? null : text);
    if (r.ok) return;
    if (!address) set({ previewError: r.error });
    else {
      set({ previewError: null });
      await discover(text);
    }
  };

  const chooseDiscovered = async (d: DiscoveredFeed) => {
    const r = await preview(d.url, null);
    if (!r.ok) set({ previewError: r.error });
  };

  const changeLocale = async (code: string) => {
    const choice = LOCALE_CHOICES.find((c) => c.code === code);
    if (!choice || !f.keyword) return;
    set({ locale: choice.locale });
    const r = await preview(keywordFeedUrl(f.keyword, choice.locale), f.keyword);
    if (!r.ok) set({ previewError: r.error });
  };

  const add = async () => {
    if (!f.previewUrl || f.adding) return;
    const gen = current();
    set({ adding: true, addError: null });
    const feed = await store.addFeed(f.previewUrl.trim());
    if (gen !== current()) return;
    if (feed) {
      set({ adding: false });
      onClose();
    } else {
      set({ adding: false, addError: ADD_FAILED });
    }
  };

  const back = () =>
    set({
      step: "input",
      preview: null,
      previewUrl: null,
      keyword: null,
      previewError: null,
      discoverError: null,
      addError: null,
      opml: null,
      selected: [],
      opmlError: null,
    });

  const pickOpml = async () => {
    const gen = current();
    set({ parsing: true, opmlError: null });
    try {
      const paths = await openFileDialog({ filters: [{ name: "OPML", extensions: ["opml", "xml"] }], multiple: false });
      if (paths && gen === current()) {
        const r = await commands.parseOpml(paths[0]);
        if (r.status === "error") throw r.error;
        if (gen === current()) set({ step: "opml", opml: r.data, selected: r.data.feeds.map(() => true) });
      }
    } catch (e) {
      if (gen === current()) set({ opmlError: errorText(e) });
    }
    if (gen === current()) set({ parsing: false });
  };

  const importOpml = async () => {
    if (!f.opml) return;
    const feeds = selectedOpmlFeeds(f.opml.feeds, f.selected);
    if (feeds.length === 0) return;
    const gen = current();
    set({ importing: true });
    try {
      const r = await commands.importOpmlFeeds(feeds);
      if (r.status === "error") throw r.error;
      if (r.data.feedsAdded > 0) {
        // a call of its own: the import does not join a refresh under way
        commands.refreshAllFeeds().then(
          (x) => x.status === "error" && console.error("Failed to refresh feeds after OPML import:", x.error),
          (e) => console.error("Failed to refresh feeds after OPML import:", e),
        );
      }
      if (gen === current()) {
        set({ importing: false });
        onClose();
      }
    } catch (e) {
      console.error("Failed to import OPML:", e);
      if (gen === current()) set({ importing: false });
    }
  };

  const title = f.step === "input" ? "Add Feed" : f.step === "preview" ? "Preview" : "Select Feeds";
  const keywordMode = f.text.trim().length > 0 && !isAddress(f.text);
  const selectedCount = f.opml ? selectedOpmlFeeds(f.opml.feeds, f.selected).length : 0;

  let body: React.ReactNode;
  let footer: React.ReactNode;
  if (f.step === "input") {
    body = (
      <form
        className="fl-add-feed"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="fl-field">
          <span>URL or Keyword</span>
          <input
            className="fl-input"
            autoFocus
            value={f.text}
            placeholder="https://example.com/feed.xml or AI, space exploration"
            onChange={(e) => set({ text: e.target.value })}
          />
        </label>
        {keywordMode && <p className="fl-hint">Enter a keyword to search Google News</p>}
        {f.previewError && <p className="fl-field-error" role="alert">{f.previewError}</p>}
        {f.discovering && <p className="fl-muted">Searching for feeds...</p>}
        {f.discoverError && <p className="fl-field-error">{f.discoverError}</p>}
        {f.discovered && (
          <ul className="fl-discovered" aria-label="Discovered feeds">
            {f.discovered.map((d) => (
              <li key={d.url}>
                <button type="button" className="fl-list-button" onClick={() => void chooseDiscovered(d)}>
                  <span>{d.title || "Untitled Feed"}</span>
                  <span className="fl-muted">{d.url}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="fl-opml-import">
          <button type="button" className="fl-button" disabled={f.parsing} onClick={() => void pickOpml()}>
            {f.parsing ? "Parsing OPML..." : "Import OPML"}
          </button>
          {f.opmlError && <p className="fl-field-error">{f.opmlError}</p>}
        </div>
      </form>
    );
    footer = (
      <>
        <button type="button" className="fl-button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="fl-button fl-button-primary" disabled={!f.text.trim() || f.previewing} onClick={() => void submit()}>
          {f.previewing ? "Loading..." : "Preview"}
        </button>
      </>
    );
  } else if (f.step === "preview" && f.preview) {
    const p = f.preview;
    body = (
      <div className="fl-feed-preview" data-testid="feed-preview">
        <div className="fl-feed-preview-head">
          {p.iconUrl && !f.iconFailed && <img src={p.iconUrl} alt="" width={32} height={32} onError={() => set({ iconFailed: true })} />}
          <div>
            <h3>{p.title || "Untitled Feed"}</h3>
            {p.description && <p className="fl-muted">{p.description}</p>}
          </div>
        </div>
        {f.keyword !== null && (
          <label className="fl-field">
            <span>Language and region</span>
            <select
              className="fl-input"
              value={LOCALE_CHOICES.find((c) => c.locale.language === f.locale.language && c.locale.country === f.locale.country)?.code ?? ""}
              onChange={(e) => void changeLocale(e.target.value)}
            >
              {!LOCALE_CHOICES.some((c) => c.locale.language === f.locale.language && c.locale.country === f.locale.country) && (
                <option value="">{`${f.locale.language}-${f.locale.country}`}</option>
              )}
              {LOCALE_CHOICES.map((c) => (
                <option key={c.code} value={c.code}>
                  {c.label}
                </option>
              ))}
            </select>
          </label>
        )}
        <p className="fl-muted">{p.items.length} items</p>
        <ul className="fl-preview-items">
          {p.items.map((it, i) => (
            <li key={`${i}:${it.title}`}>{it.title}</li>
          ))}
        </ul>
        {f.previewError && <p className="fl-field-error">{f.previewError}</p>}
        {f.addError && <p className="fl-field-error" role="alert">{f.addError}</p>}
      </div>
    );
    footer = (
      <>
        <button type="button" className="fl-button" onClick={back}>
          Back
        </button>
        <button type="button" className="fl-button fl-button-primary" disabled={f.adding || f.previewing} onClick={() => void add()}>
          {f.adding ? "Adding..." : "Add Feed"}
        </button>
      </>
    );
  } else if (f.step === "opml" && f.opml) {
    const o = f.opml;
    body = (
      <div className="fl-opml" data-testid="opml-selection">
        {o.title && o.title.trim() && <p>{`From: ${o.title}`}</p>}
        <p className="fl-muted">
          {`${o.feeds.length} feeds found`}
          {o.folderCount > 0 && `, ${o.folderCount} folders`}
        </p>
        <div className="fl-opml-actions">
          <button type="button" className="fl-button fl-button-small" onClick={() => set({ selected: o.feeds.map(() => true) })}>
            Select All
          </button>
          <button type="button" className="fl-button fl-button-small" onClick={() => set({ selected: o.feeds.map(() => false) })}>
            Unselect All
          </button>
        </div>
        <ul className="fl-opml-list">
          {o.feeds.map((feed, i) => (
            <li key={`${i}:${feed.url}`}>
              <label>
                <input
                  type="checkbox"
                  checked={f.selected[i] ?? false}
                  onChange={(e) => setF((s) => ({ ...s, selected: s.selected.map((v, j) => (j === i ? e.target.checked : v)) }))}
                />
                <span>{feed.title || "Untitled Feed"}</span>
                {feed.folderPath.length > 0 && <span className="fl-muted">{feed.folderPath.join(" / ")}</span>}
              </label>
            </li>
          ))}
        </ul>
      </div>
    );
    footer = (
      <>
        <button type="button" className="fl-button" onClick={back}>
          Back
        </button>
        <button type="button" className="fl-button fl-button-primary" disabled={selectedCount === 0 || f.importing} onClick={() => void importOpml()}>
          {`Import ${selectedCount} Feeds`}
        </button>
      </>
    );
  }

  return (
    <Dialog title={title} onClose={onClose} footer={footer} className="fl-add-feed-dialog">
      {body}
    </Dialog>
  );
}
