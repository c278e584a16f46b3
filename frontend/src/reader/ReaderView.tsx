// One clip in the reader column: its header and tags, the AI summary and
// comments, its video or slide deck, the article with highlights and the
// reading position, a find bar and the chat. A new view is made for every
// clip shown, so nothing of one clip's requests can land in another's.

import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent, type PointerEvent } from "react";
import { useTranslation } from "../i18n/i18n";
import { commands, safeListen } from "../ipc/bridge";
import type { Clip, Highlight, Tag } from "../ipc/types";
import { G_CHORD_MS } from "../keyboard/frameShortcuts";
import { isMod, noModifiers } from "../keyboard/keyboard";
import { useKeyHandler } from "../keyboard/useKeyHandler";
import { useAppState, useAppStore } from "../main-window/appState";
import { useSmallStore } from "../feeds/smallStore";
import { ClipMenuButton } from "../library/ClipMenu";
import { libraryRuntime } from "../library/runtime";
import { clipJobState, requestClipSummary } from "../library/summary";
import { persistUiSetting } from "../settings/uiConfig";
import { Icon } from "../ui/Icon";
import { boxOf, type Box } from "../ui/placement";
import { Popover } from "../ui/Popover";
import { toast } from "../ui/toast";
import { ArticleBody, articleText, findAll } from "./ArticleBody";
import { chatSession } from "./chat";
import { ChatPanel } from "./ChatPanel";
import { CommentsSection } from "./Comments";
import { EmbedFrame } from "./EmbedFrame";
import { FindBar } from "./FindBar";
import { byStart, placeHighlights } from "./highlights";
import { linkAt, openArticleLink } from "./links";
import { renderArticle } from "./markdown";
import { paragraphsOf, progressShare, topmostVisible } from "./paragraphs";
import { generatePerspectives, perspectiveRequests } from "./perspectives";
import { ProgressSaver } from "./progress";
import { eventClipId, errorText, readHighlights, readPerspectives, readProgress, type Perspective } from "./records";
import { refetching } from "./refetch";
import { readerRequests, takeReaderRequest } from "./requests";
import { SummarySection } from "./Summary";
import { composing, sortTags, TagChips, TagPicker } from "./Tags";
import { findPassage, rangeOffsets, unwrap, wrapText } from "./textRanges";
import "./reader.css";

export const ZEN_MIN = 400;
export const ZEN_MAX = 2000;
export const LINE_STEP_PX = 120;
export const FLASH_MS = 2000;

type Load = "loading" | "ready" | "missing" | "failed";

function clampZen(w: number): number {
  return Math.round(Math.min(ZEN_MAX, Math.max(ZEN_MIN, w)));
}

function hostOf(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./i, "");
  } catch {
    return url;
  }
}

function day(secs: number): string {
  return new Date(secs * 1000).toLocaleDateString();
}

const CLIP_EVENT_KEYS = ["title", "starredAt", "readLaterAt", "archivedAt", "hasHighlight", "publishedAt", "summary"] as const;

export function ReaderView({ clipId }: { clipId: number }) {
  const { t } = useTranslation();
  const app = useAppStore();
  const runtime = libraryRuntime(app);
  const row = useSmallStore(runtime.timeline.state, (s) => s.items.find((c) => c.id === clipId) ?? null);
  const mode = useAppState((s) => s.mode);
  const zen = useAppState((s) => s.zen);
  const config = useAppState((s) => s.appConfig);
  const ui = useAppState((s) => s.uiConfig);
  const aiQueue = useAppState((s) => s.aiQueue);

  const [clip, setClip] = useState<Clip | null>(row);
  const [clipLoad, setClipLoad] = useState<Load>(row ? "ready" : "loading");
  const [content, setContent] = useState<string | null>(null);
  const [contentLoad, setContentLoad] = useState<Load>("loading");
  const [tags, setTags] = useState<Tag[]>([]);
  const [highlights, setHighlights] = useState<Highlight[]>([]);
  const [perspectives, setPerspectives] = useState<Perspective[]>([]);
  const [progressLoaded, setProgressLoaded] = useState(false);
  const [bar, setBar] = useState<{ index: number | null; total: number | null }>({ index: null, total: null });
  const [perspectivesStarted, setPerspectivesStarted] = useState(false);
  const [summaryFailed, setSummaryFailed] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const tagButton = useRef<HTMLButtonElement>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [titleError, setTitleError] = useState<string | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [findQuery, setFindQuery] = useState("");
  const [findAt, setFindAt] = useState(0);
  const [chatOpen, setChatOpen] = useState(false);
  const [selection, setSelection] = useState<{ start: number; end: number; box: Box } | null>(null);
  const [markMenu, setMarkMenu] = useState<{ ids: number[]; box: Box } | null>(null);
  const [zenWidth, setZenWidth] = useState<number | null>(null);

  const alive = useRef(true);
  const seq = useRef({ clip: 0, content: 0, tags: 0, highlights: 0, progress: 0, perspectives: 0 });
  const scroller = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLElement | null>(null);
  const paragraphs = useRef<HTMLElement[]>([]);
  const stored = useRef<{ currentIndex: number | null; total: number | null } | null>(null);
  const restored = useRef(false);
  const saver = useRef<ProgressSaver | null>(null);
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  saver.current ??= new ProgressSaver(clipId);

  const progressOn = config.enableReadingProgress !== false;
  const refetchBusy = useSmallStore(refetching, (s) => s.ids.includes(clipId));
  const perspectivesInFlight = useSmallStore(perspectiveRequests, (s) => s.inFlight.includes(clipId));
  const latestPerspectives = useSmallStore(perspectiveRequests, (s) => s.latest);

  // ---- loading ----

  /** Runs one read; its answer is dropped when a newer read of the same thing started or the view is gone. */
  const read = useCallback(<T,>(what: keyof typeof seq.current, call: () => Promise<{ status: "ok"; data: T } | { status: "error"; error: string }>, apply: (data: T) => void, fail?: (error: string) => void) => {
    const n = ++seq.current[what];
    call().then(
      (r) => {
        if (!alive.current || n !== seq.current[what]) return;
        if (r.status === "ok") apply(r.data);
        else {
          console.warn(`Failed to load ${what}:`, r.error);
          fail?.(errorText(r.error));
        }
      },
      (e) => {
        if (!alive.current || n !== seq.current[what]) return;
        console.warn(`Failed to load ${what}:`, e);
        fail?.(errorText(e));
      },
    );
  }, []);

  const loadContent = useCallback(
    () =>
      read(
        "content",
        () => commands.getClipContent(clipId),
        (text) => {
          setContent(text ?? "");
          setContentLoad("ready");
        },
        () => setContentLoad((s) => (s === "ready" ? s : "failed")),
      ),
    [clipId, read],
  );
  const loadHighlights = useCallback(() => read("highlights", () => commands.getHighlightsForClip(clipId), (list) => setHighlights(byStart(readHighlights(list)))), [clipId, read]);
  const loadPerspectives = useCallback(() => read("perspectives", () => commands.getArticlePerspectives(clipId), (list) => setPerspectives(readPerspectives(list))), [clipId, read]);
  const loadClip = useCallback(
    () =>
      read(
        "clip",
        () => commands.getClip(clipId),
        (c) => {
          if (c) setClip(c);
          setClipLoad(c ? "ready" : "missing");
        },
        () => setClipLoad((s) => (s === "ready" ? s : "failed")),
      ),
    [clipId, read],
  );

  useEffect(() => {
    alive.current = true;
    if (!row) loadClip();
    loadContent();
    read("tags", () => commands.getClipTags(clipId), (list) => setTags(sortTags(Array.isArray(list) ? list : [])));
    loadHighlights();
    loadPerspectives();
    if (progressOn) {
      read(
        "progress",
        () => commands.getReadingProgress(clipId),
        (p) => {
          const got = readProgress(p);
          stored.current = { currentIndex: got.currentIndex, total: got.total };
          setBar({ index: got.currentIndex, total: got.total });
          setProgressLoaded(true);
        },
        () => setProgressLoaded(true),
      );
    }
    return () => {
      alive.current = false;
    };
    // one set of reads per view; later ones come from events
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // the list's row is the freshest copy while the clip is in it
  useEffect(() => {
    if (row) {
      setClip(row);
      setClipLoad("ready");
    }
  }, [row]);

  // ---- events of every window ----

  useEffect(() => {
    const offs = [
      safeListen<Record<string, unknown>>("clip-updated", (p) => {
        if (eventClipId(p) !== clipId || typeof p !== "object" || p === null) return;
        if (p.pendingDeletionUndone === true) loadClip();
        const patch: Partial<Clip> = {};
        for (const key of CLIP_EVENT_KEYS) if (key in p) (patch as Record<string, unknown>)[key] = p[key];
        if (Object.keys(patch).length > 0) setClip((c) => (c ? { ...c, ...patch } : c));
        if (p.contentUpdated === true) loadContent();
        if ("hasHighlight" in p) loadHighlights();
      }),
      safeListen<{ id?: unknown; summary?: unknown }>("clip-summary-generated", (p) => {
        if (p?.id === clipId && typeof p.summary === "string") {
          const summary = p.summary;
          setClip((c) => (c ? { ...c, summary } : c));
          setSummaryFailed(false);
        }
      }),
      safeListen<{ clipId?: unknown; currentIndex?: unknown; total?: unknown }>("reading-progress-updated", (p) => {
        if (p?.clipId !== clipId) return;
        const total = typeof p.total === "number" && p.total > 0 ? p.total : null;
        setBar({ index: total === null ? null : typeof p.currentIndex === "number" ? p.currentIndex : null, total });
      }),
      safeListen<{ clipId?: unknown; tag?: Tag | null; tagId?: unknown }>("clip-tag-added", (p) => {
        const tag = p?.tag;
        if (p?.clipId !== clipId) return;
        if (tag && typeof tag.id === "number") setTags((list) => (list.some((x) => x.id === tag.id) ? list : sortTags([...list, tag])));
        else read("tags", () => commands.getClipTags(clipId), (list) => setTags(sortTags(Array.isArray(list) ? list : [])));
      }),
      safeListen<{ clipId?: unknown; tagId?: unknown }>("clip-tag-removed", (p) => {
        if (p?.clipId === clipId) setTags((list) => list.filter((x) => x.id !== p.tagId));
      }),
      safeListen<Tag>("tag-renamed", (tag) => {
        if (typeof tag?.id === "number") setTags((list) => sortTags(list.map((x) => (x.id === tag.id ? { ...x, name: tag.name } : x))));
      }),
      safeListen<number>("tag-deleted", (tagId) => setTags((list) => list.filter((x) => x.id !== tagId))),
      safeListen<unknown>("perspectives-started", (p) => {
        if (eventClipId(p) === clipId) setPerspectivesStarted(true);
      }),
      safeListen<Record<string, unknown>>("perspectives-generated", (p) => {
        if (eventClipId(p) !== clipId) return;
        setPerspectivesStarted(false);
        const list = p && typeof p === "object" ? (p.perspectives ?? p.items) : undefined;
        if (Array.isArray(list)) {
          ++seq.current.perspectives;
          setPerspectives(readPerspectives(list));
        } else loadPerspectives();
      }),
      safeListen<{ clip_id?: unknown; operation?: unknown }>("ai-error", (p) => {
        if (p?.clip_id === clipId && (p.operation === "perspectives" || p.operation === "auto_perspectives")) setPerspectivesStarted(false);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [clipId, loadClip, loadContent, loadHighlights, loadPerspectives, read]);

  // a list of comments that a request of this clip brought
  useEffect(() => {
    if (latestPerspectives?.clipId !== clipId) return;
    ++seq.current.perspectives;
    setPerspectives(latestPerspectives.list);
    setPerspectivesStarted(false);
  }, [latestPerspectives, clipId]);

  // ---- the article ----

  const html = useMemo(() => renderArticle(content), [content]);
  const text = useMemo(() => articleText(html), [html]);
  const placement = useMemo(() => placeHighlights(text, highlights), [text, highlights]);
  const finds = useMemo(() => (findOpen ? findAll(text, findQuery) : []), [findOpen, text, findQuery]);
  const currentFind = finds.length ? ((findAt % finds.length) + finds.length) % finds.length : -1;

  /** Scrolls an element of the article to the top of the view, `margin` px below it. */
  const scrollToElement = (el: Element | null | undefined, margin = 24) => {
    const box = scroller.current;
    if (!el || !box) return;
    const top = el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;
    box.scrollTop = Math.max(0, top - margin);
  };

  const onRendered = useCallback(
    (el: HTMLElement) => {
      body.current = el;
      paragraphs.current = paragraphsOf(el);
      if (findOpen && currentFind >= 0) el.querySelector(".fl-find-hit.is-current")?.scrollIntoView?.({ block: "center" });
    },
    [findOpen, currentFind],
  );

  // open at the stored position, once the article and the position are both here
  useEffect(() => {
    if (restored.current || contentLoad !== "ready" || (progressOn && !progressLoaded)) return;
    restored.current = true;
    const at = stored.current?.currentIndex;
    const list = paragraphs.current;
    if (!progressOn || at === null || at === undefined || list.length === 0) return;
    const index = Math.min(Math.max(at, 0), list.length - 1);
    saver.current?.known(index, list.length);
    scrollToElement(list[index], 0);
  }, [contentLoad, progressLoaded, progressOn, html]);

  // the position goes out when the view closes or the page goes away
  useEffect(() => {
    const s = saver.current;
    const onHide = () => s?.close();
    window.addEventListener("pagehide", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      s?.close();
    };
  }, []);

  const onScroll = () => {
    setSelection(null);
    setMarkMenu(null);
    if (!progressOn) return;
    const box = scroller.current;
    const list = paragraphs.current;
    if (!box || list.length === 0) return;
    const r = box.getBoundingClientRect();
    const index = topmostVisible(list, r.top, r.bottom);
    if (index < 0) return;
    saver.current?.report(index, list.length);
    setBar({ index, total: list.length });
  };

  const onBodyClick = (e: MouseEvent<HTMLDivElement>) => {
    const a = linkAt(e.target, e.currentTarget);
    if (a) {
      e.preventDefault();
      openArticleLink(clipId, a.getAttribute("href")).catch((err) => toast.error(errorText(err)));
      return;
    }
    const mark = e.target instanceof Element ? e.target.closest<HTMLElement>("mark.fl-highlight") : null;
    if (mark) {
      const ids = (mark.dataset.highlightIds ?? "").split(",").map(Number).filter(Number.isInteger);
      const r = mark.getBoundingClientRect();
      setMarkMenu({ ids, box: boxOf(r) });
    }
  };
  // a middle click would open the link in a window of ours
  const onBodyAuxClick = (e: MouseEvent<HTMLDivElement>) => {
    if (linkAt(e.target, e.currentTarget)) e.preventDefault();
  };

  // ---- highlights ----

  const onSelectionEnd = () => {
    const el = body.current;
    const sel = window.getSelection();
    if (!el || !sel || sel.rangeCount === 0 || sel.isCollapsed) {
      setSelection(null);
      return;
    }
    const range = sel.getRangeAt(0);
    const at = rangeOffsets(el, range);
    if (!at || !text.slice(at.start, at.end).trim()) {
      setSelection(null);
      return;
    }
    const rect = typeof range.getBoundingClientRect === "function" ? range.getBoundingClientRect() : null;
    setSelection({ ...at, box: rect ? boxOf(rect) : { left: 0, top: 0, right: 0, bottom: 0 } });
  };

  const addHighlight = async () => {
    const s = selection;
    setSelection(null);
    if (!s) return;
    const passage = text.slice(s.start, s.end);
    const r = await commands.addHighlight(clipId, passage, s.start, s.end).catch((e) => ({ status: "error" as const, error: errorText(e) }));
    window.getSelection()?.removeAllRanges();
    if (r.status === "error") {
      toast.error(errorText(r.error));
      return;
    }
    if (alive.current) setHighlights((list) => byStart([...list.filter((h) => h.id !== r.data.id), r.data]));
  };

  const removeHighlight = async (id: number) => {
    setMarkMenu(null);
    const r = await commands.deleteHighlight(id).catch((e) => ({ status: "error" as const, error: errorText(e) }));
    if (r.status === "error") {
      toast.error(errorText(r.error));
      return;
    }
    if (alive.current) setHighlights((list) => list.filter((h) => h.id !== id));
  };

  const showHighlight = (id: number) => {
    const mark = body.current?.querySelector(`mark.fl-highlight[data-highlight-ids~="${id}"], mark.fl-highlight[data-highlight-ids^="${id},"], mark.fl-highlight[data-highlight-ids$=",${id}"], mark.fl-highlight[data-highlight-ids*=",${id},"]`);
    scrollToElement(mark);
  };

  // ---- comments ----

  const perspectivesState = clipJobState(aiQueue, clipId, "perspectives");
  const perspectivesQueued = perspectivesState === "queued" || perspectivesState === "planned";
  const perspectivesGenerating = perspectivesState === "running" || ((perspectivesStarted || perspectivesInFlight) && !perspectivesQueued);

  const requestPerspectives = () => {
    if (perspectivesQueued || perspectivesGenerating) return;
    void generatePerspectives(clipId);
  };

  const clearPerspectives = async () => {
    const r = await commands.deleteArticlePerspectives(clipId).catch((e) => ({ status: "error" as const, error: errorText(e) }));
    if (r.status === "error") {
      toast.error(errorText(r.error));
      return;
    }
    ++seq.current.perspectives;
    if (alive.current) setPerspectives([]);
  };

  const flashPassage = (p: Perspective) => {
    const el = body.current;
    if (!el) return;
    const at = findPassage(text, p.anchorText.trim());
    if (!at) return;
    if (flashTimer.current) clearTimeout(flashTimer.current);
    unwrap(el.querySelectorAll("mark.fl-flash"));
    const marks = wrapText(el, at.start, at.end, () => {
      const m = document.createElement("mark");
      m.className = "fl-flash";
      return m;
    });
    scrollToElement(marks[0]);
    flashTimer.current = setTimeout(() => {
      flashTimer.current = null;
      unwrap(marks);
    }, FLASH_MS);
  };
  useEffect(() => () => {
    if (flashTimer.current) clearTimeout(flashTimer.current);
  }, []);

  // ---- summary ----

  const requestSummary = async () => {
    setSummaryFailed(false);
    const r = await requestClipSummary(app, runtime.timeline, clipId);
    if (!alive.current) return;
    if (r.status === "failed") setSummaryFailed(true);
    if (r.status === "ok") {
      const summary = r.summary;
      setClip((c) => (c ? { ...c, summary } : c));
    }
  };

  // ---- title ----

  const startEditing = () => {
    if (!clip) return;
    setTitleError(null);
    setEditing(clip.title);
  };

  const saveTitle = async () => {
    if (editing === null || !clip) return;
    const title = editing.trim();
    if (!title) {
      setTitleError(t("reader.titleEmpty"));
      return;
    }
    if (title === clip.title) {
      setEditing(null);
      return;
    }
    const r = await commands.updateClipTitle(clipId, title).catch((e) => ({ status: "error" as const, error: errorText(e) }));
    if (!alive.current) return;
    if (r.status === "error") {
      setTitleError(errorText(r.error));
      return;
    }
    setClip((c) => (c ? { ...c, title } : c));
    runtime.timeline.patch(clipId, { title });
    setEditing(null);
    setTitleError(null);
  };

  // ---- tags ----

  const removeTag = async (tag: Tag) => {
    const r = await commands.removeTagFromClip(clipId, tag.id).catch((e) => ({ status: "error" as const, error: errorText(e) }));
    if (r.status === "error") {
      toast.error(errorText(r.error));
      return;
    }
    if (alive.current) setTags((list) => list.filter((x) => x.id !== tag.id));
  };

  // ---- view state ----

  const articleCollapsed = ui.isArticleCollapsed === true;
  const setUi = (patch: Partial<typeof ui>) => app.set((s) => ({ uiConfig: { ...s.uiConfig, ...patch } }));
  const toggleArticle = () => setUi({ isArticleCollapsed: !articleCollapsed });
  const toggleSummary = () => {
    const v = !(ui.isSummaryCollapsed === true);
    setUi({ isSummaryCollapsed: v });
    persistUiSetting("isSummaryCollapsed", v);
  };
  const toggleComments = () => {
    const v = !(ui.isPerspectivesCollapsed === true);
    setUi({ isPerspectivesCollapsed: v });
    persistUiSetting("isPerspectivesCollapsed", v);
  };
  const chatOn = config.enableChat !== false;
  const toggleChat = () => setChatOpen((v) => !v);

  // Zen width: dragged at the column's edge, kept when the drag ends
  const zenDrag = useRef<{ x: number; width: number } | null>(null);
  const shownZenWidth = clampZen(zenWidth ?? ui.zenMaxWidth ?? 800);
  const zenDown = (e: PointerEvent<HTMLDivElement>) => {
    zenDrag.current = { x: e.clientX, width: shownZenWidth };
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const zenMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = zenDrag.current;
    if (d) setZenWidth(clampZen(d.width + 2 * (e.clientX - d.x)));
  };
  const zenUp = (e: PointerEvent<HTMLDivElement>) => {
    const d = zenDrag.current;
    if (!d) return;
    zenDrag.current = null;
    const w = clampZen(d.width + 2 * (e.clientX - d.x));
    setZenWidth(null);
    if (w === d.width) return;
    setUi({ zenMaxWidth: w });
    persistUiSetting("zenMaxWidth", w);
  };

  // ---- requests from the list and the clip menu ----

  const pending = useSmallStore(readerRequests, (s) => s.pending);
  const hasClip = clip !== null;
  useEffect(() => {
    if (!pending || pending.clipId !== clipId || !hasClip) return;
    const request = takeReaderRequest(clipId);
    if (request === "tags") setPickerOpen(true);
    if (request === "editTitle") startEditing();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pending, clipId, hasClip]);
  useEffect(() => {
    const onOpen = (e: Event) => {
      if ((e as CustomEvent<{ clipId?: unknown }>).detail?.clipId === clipId) setPickerOpen(true);
    };
    window.addEventListener("farrowlune:open-tag-picker", onOpen);
    return () => window.removeEventListener("farrowlune:open-tag-picker", onOpen);
  }, [clipId]);

  // ---- keys ----

  const scrollBy = (dy: number) => {
    const box = scroller.current;
    if (box) box.scrollTop = Math.max(0, box.scrollTop + dy);
  };

  const gAt = useRef(0);
  useKeyHandler((e) => {
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    // G then I, S or A belongs to the frame's navigation
    if (noModifiers(e) && !e.shiftKey) {
      const chord = Date.now() - gAt.current < G_CHORD_MS;
      gAt.current = key === "g" ? Date.now() : 0;
      if (key === "g" || (chord && (key === "i" || key === "s" || key === "a"))) return false;
    }
    if (isMod(e) && e.shiftKey && !e.altKey) {
      if (key === "f") {
        setFindOpen(true);
        return true;
      }
      if (key === "s") {
        if (config.enableSummaryFeature === false) return false;
        void requestSummary();
        return true;
      }
      if (key === "c") {
        if (config.enablePerspectivesFeature === false) return false;
        requestPerspectives();
        return true;
      }
      return false;
    }
    if (!noModifiers(e)) return false;
    const box = scroller.current;
    if (key === " ") {
      const target = e.target instanceof Element ? e.target : null;
      if (target?.closest("button, a, summary, select, [role=button], [role=menuitem], [role=option]")) return false;
      scrollBy((e.shiftKey ? -1 : 1) * Math.max(LINE_STEP_PX, Math.round((box?.clientHeight ?? 0) * 0.9)));
      return true;
    }
    if (e.shiftKey) return false;
    switch (key) {
      case "n":
        scrollBy(LINE_STEP_PX);
        return true;
      case "p":
        scrollBy(-LINE_STEP_PX);
        return true;
      case "a":
        toggleArticle();
        return true;
      case "c":
        if (!chatOn) return false;
        toggleChat();
        return true;
      // in the library the list has these keys; a feed item's clip needs its own
      case "t":
        if (mode !== "feeds") return false;
        setPickerOpen(true);
        return true;
      case "o":
        if (mode !== "feeds") return false;
        void runtime.actions.openInBrowser(clipId, clip?.url);
        return true;
      default:
        return false;
    }
  });

  // ---- drawing ----

  if (clipLoad === "missing") return <div className="fl-reader-empty fl-muted" data-testid="clip-reader">{t("reader.notFound")}</div>;
  if (!clip) {
    return (
      <div className="fl-reader-empty fl-muted" data-testid="clip-reader" aria-busy={clipLoad === "loading"}>
        {clipLoad === "failed" ? (
          <span>
            {t("reader.loadFailed")}{" "}
            <button type="button" className="fl-button" onClick={loadClip}>
              {t("common.retry")}
            </button>
          </span>
        ) : (
          t("reader.loading")
        )}
      </div>
    );
  }

  const share = progressShare(bar.index, bar.total);
  const fontFamily = config.readerFontFamily && config.readerFontFamily !== "inherit" ? config.readerFontFamily : "inherit";
  const columnStyle = zen ? { maxWidth: shownZenWidth } : undefined;
  const showFab = chatOn && config.showChatFab !== false;
  const host = hostOf(clip.url);
  const placedIds = placement.at;

  return (
    <article className={`fl-reader-view ${zen ? "is-zen" : ""}`} data-testid="clip-reader" data-clip-id={clipId}>
      {progressOn && (
        <div className="fl-reading-bar" role="progressbar" aria-label={t("reader.progress", { percent: share })} aria-valuemin={0} aria-valuemax={100} aria-valuenow={share} data-testid="reading-bar">
          <span style={{ width: `${share}%` }} />
        </div>
      )}
      <header className="fl-reader-toolbar">
        <button type="button" className={`fl-icon-button ${clip.starredAt != null ? "is-on" : ""}`} aria-pressed={clip.starredAt != null} aria-label={t(clip.starredAt != null ? "clipMenu.unstar" : "clipMenu.star")} title={t(clip.starredAt != null ? "clipMenu.unstar" : "clipMenu.star")} onClick={() => void runtime.actions.toggleFlag(clip, "starred")}>
          <Icon name="star" size={15} />
        </button>
        <button type="button" className="fl-icon-button" aria-label={t(clip.readLaterAt != null ? "clipMenu.archive" : "clipMenu.readLater")} title={t(clip.readLaterAt != null ? "clipMenu.archive" : "clipMenu.readLater")} onClick={() => void runtime.actions.toggleReadingList(clip)}>
          <Icon name={clip.readLaterAt != null ? "archive" : "clock"} size={15} />
        </button>
        <button type="button" className="fl-icon-button" aria-label={t("clipMenu.openInBrowser")} title={t("clipMenu.openInBrowser")} onClick={() => void runtime.actions.openInBrowser(clipId, clip.url)}>
          <Icon name="external-link" size={15} />
        </button>
        <span className="fl-toolbar-gap" />
        {refetchBusy && <span className="fl-muted fl-pulse">{t("reader.refetching")}</span>}
        <button type="button" className="fl-icon-button" aria-label={t("reader.find")} title={t("reader.find")} onClick={() => setFindOpen(true)}>
          <Icon name="search" size={15} />
        </button>
        {chatOn && (
          <button type="button" className={`fl-icon-button ${chatOpen ? "is-on" : ""}`} aria-pressed={chatOpen} aria-label={t("chat.title")} title={`${t("chat.title")} (c)`} onClick={toggleChat}>
            <Icon name="message-circle" size={15} />
          </button>
        )}
        <ClipMenuButton clip={clip} />
      </header>
      {findOpen && (
        <FindBar
          query={findQuery}
          count={finds.length}
          current={Math.max(0, currentFind)}
          onQuery={(q) => {
            setFindQuery(q);
            setFindAt(0);
          }}
          onStep={(d) => setFindAt((i) => i + d)}
          onClose={() => {
            setFindOpen(false);
            scroller.current?.focus();
          }}
        />
      )}
      <div ref={scroller} className="fl-reader-scroll" data-reader-focus tabIndex={-1} onScroll={onScroll} data-testid="reader-scroll">
        <div className="fl-reader-column" style={columnStyle}>
          <div className="fl-reader-head">
            {editing !== null ? (
              <div className="fl-title-edit">
                <input
                  type="text"
                  aria-label={t("reader.editTitle")}
                  value={editing}
                  autoFocus
                  onChange={(e) => {
                    setEditing(e.target.value);
                    setTitleError(null);
                  }}
                  onKeyDown={(e) => {
                    if (composing(e)) return;
                    if (e.key === "Enter") {
                      e.preventDefault();
                      void saveTitle();
                    } else if (e.key === "Escape") {
                      e.preventDefault();
                      e.stopPropagation();
                      setEditing(null);
                      setTitleError(null);
                    }
                  }}
                />
                {titleError && (
                  <p className="fl-field-error" role="alert">
                    {titleError}
                  </p>
                )}
              </div>
            ) : (
              <h1 className="fl-reader-title" data-testid="reader-title" onDoubleClick={startEditing}>
                {clip.title}
                <button type="button" className="fl-icon-button fl-title-edit-button" aria-label={t("reader.editTitle")} title={t("reader.editTitle")} onClick={startEditing}>
                  <Icon name="pencil" size={13} />
                </button>
              </h1>
            )}
            <div className="fl-reader-meta fl-muted">
              <span className="fl-reader-site">{host}</span>
              {clip.publishedAt != null && <time>{t("reader.published", { date: day(clip.publishedAt) })}</time>}
              <time>{t("reader.saved", { date: day(clip.createdAt) })}</time>
              {clip.starredAt != null && <span className="fl-flag">★ {t("libraryList.starred")}</span>}
              {clip.readLaterAt != null && <span className="fl-flag">{t("libraryList.readLater")}</span>}
              {clip.archivedAt != null && <span className="fl-flag">{t("libraryList.archived")}</span>}
              {progressOn && share > 0 && <span className="fl-flag">{t("reader.progress", { percent: share })}</span>}
            </div>
            <TagChips tags={tags} addButton={tagButton} pickerOpen={pickerOpen} onRemove={(tag) => void removeTag(tag)} onAdd={() => setPickerOpen((v) => !v)} />
            {pickerOpen && (
              <TagPicker
                anchor={tagButton}
                within={scroller}
                clipId={clipId}
                attached={tags}
                onAttached={(tag) => setTags((list) => (list.some((x) => x.id === tag.id) ? list : sortTags([...list, tag])))}
                onClose={() => setPickerOpen(false)}
              />
            )}
          </div>

          {config.enableSummaryFeature !== false && (
            <SummarySection clipId={clipId} summary={clip.summary} failed={summaryFailed} collapsed={ui.isSummaryCollapsed === true} onToggle={toggleSummary} onRequest={() => void requestSummary()} />
          )}
          {config.enablePerspectivesFeature !== false && (
            <CommentsSection
              items={perspectives}
              queued={perspectivesQueued}
              generating={perspectivesGenerating}
              collapsed={ui.isPerspectivesCollapsed === true}
              onToggle={toggleComments}
              onGenerate={requestPerspectives}
              onClear={() => void clearPerspectives()}
              onAnchor={flashPassage}
            />
          )}
          {config.enableRichEmbeds !== false && clip.oembedUrl && <EmbedFrame oembedUrl={clip.oembedUrl} />}

          <section className="fl-reader-section fl-article">
            <header className="fl-section-head">
              <h2>{t("reader.article")}</h2>
              <button type="button" className="fl-icon-button" aria-expanded={!articleCollapsed} aria-label={t(articleCollapsed ? "reader.expandArticle" : "reader.collapseArticle")} title={`${t(articleCollapsed ? "reader.expandArticle" : "reader.collapseArticle")} (a)`} onClick={toggleArticle}>
                <Icon name={articleCollapsed ? "chevron-down" : "chevron-up"} size={14} />
              </button>
            </header>
            {contentLoad === "loading" && <p className="fl-muted">{t("reader.loading")}</p>}
            {contentLoad === "failed" && (
              <p className="fl-muted">
                {t("reader.loadFailed")}{" "}
                <button type="button" className="fl-button" onClick={loadContent}>
                  {t("common.retry")}
                </button>
              </p>
            )}
            {contentLoad === "ready" && !html && !articleCollapsed && <p className="fl-muted">{t("reader.emptyArticle")}</p>}
            <div onMouseUp={onSelectionEnd} onKeyUp={onSelectionEnd}>
              <ArticleBody
                html={html}
                marks={placement.spans}
                finds={finds}
                currentFind={currentFind}
                hidden={articleCollapsed}
                style={{ fontSize: `${config.readerFontSizePx}px`, fontFamily }}
                onRendered={onRendered}
                onClick={onBodyClick}
                onAuxClick={onBodyAuxClick}
              />
            </div>
          </section>

          {highlights.length > 0 && (
            <section className="fl-reader-section fl-highlight-list" data-testid="highlight-list">
              <header className="fl-section-head">
                <Icon name="highlighter" size={14} />
                <h2>{t("reader.highlights")}</h2>
              </header>
              <ul>
                {highlights.map((h) => (
                  <li key={h.id} className={placedIds.has(h.id) ? "" : "is-unplaced"} data-highlight-id={h.id}>
                    <button type="button" className="fl-highlight-text" disabled={!placedIds.has(h.id)} onClick={() => showHighlight(h.id)}>
                      {h.text}
                    </button>
                    {!placedIds.has(h.id) && <span className="fl-muted">{t("reader.highlightNotFound")}</span>}
                    <button type="button" className="fl-icon-button" aria-label={t("reader.removeHighlight")} title={t("reader.removeHighlight")} onClick={() => void removeHighlight(h.id)}>
                      <Icon name="x" size={12} />
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          )}
        </div>
        {zen && <div className="fl-zen-grip" role="separator" aria-orientation="vertical" aria-label={t("reader.resizeText")} data-testid="zen-grip" style={{ left: `calc(50% + ${shownZenWidth / 2}px)` }} onPointerDown={zenDown} onPointerMove={zenMove} onPointerUp={zenUp} onPointerCancel={zenUp} />}
      </div>

      {selection && (
        <Popover anchor={() => selection.box} onClose={() => setSelection(null)} className="fl-popover" within={scroller} onMouseDown={(e) => e.preventDefault()}>
          <button type="button" className="fl-button" onClick={() => void addHighlight()}>
            <Icon name="highlighter" size={13} /> {t("reader.highlight")}
          </button>
        </Popover>
      )}
      {markMenu && (
        <Popover anchor={() => markMenu.box} onClose={() => setMarkMenu(null)} className="fl-popover" role="menu" within={scroller}>
          {markMenu.ids.map((id) => (
            <button key={id} type="button" role="menuitem" className="fl-button" onClick={() => void removeHighlight(id)}>
              <Icon name="x" size={13} /> {t("reader.removeHighlight")}
              {markMenu.ids.length > 1 && <span className="fl-muted"> “{highlights.find((h) => h.id === id)?.text.slice(0, 30)}”</span>}
            </button>
          ))}
        </Popover>
      )}

      {chatOn && chatOpen && (
        <ChatPanel
          session={chatSession(clipId)}
          width={ui.chatPanelWidth}
          height={ui.chatPanelHeight}
          onResizeEnd={({ width, height }) => {
            setUi({ chatPanelWidth: width, chatPanelHeight: height });
            persistUiSetting("chatPanelWidth", width);
            persistUiSetting("chatPanelHeight", height);
          }}
          onClose={() => setChatOpen(false)}
        />
      )}
      {showFab && !chatOpen && (
        <button type="button" className="fl-chat-fab" aria-label={t("chat.title")} title={`${t("chat.title")} (c)`} data-testid="chat-fab" onClick={toggleChat}>
          <Icon name="message-circle" size={20} />
        </button>
      )}
    </article>
  );
}
