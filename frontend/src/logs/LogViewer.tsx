import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commands } from "../ipc/bridge";
import { ThemeProvider } from "../theme/ThemeProvider";
import { Icon } from "../ui/Icon";
import { toast } from "../ui/toast";
import { Toaster } from "../ui/Toaster";
import { filterLogLines, logsChanged, parseLogLines, type LogLevel } from "./parse";

export const LOG_LINES = 500;
export const LIVE_INTERVAL_MS = 500;
const LEVELS: LogLevel[] = ["DEBUG", "INFO", "WARN", "ERROR"];
const FOLLOW_SLACK_PX = 50;

export function LogViewerWindow() {
  const [raw, setRaw] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [live, setLive] = useState(true);
  const [levels, setLevels] = useState<Record<LogLevel, boolean>>({ DEBUG: true, INFO: true, WARN: true, ERROR: true });
  const [ai, setAi] = useState(true);
  const [clearedAt, setClearedAt] = useState<string | null>(null);
  const busy = useRef(false);
  const follow = useRef(true);
  const scroller = useRef<HTMLDivElement>(null);
  const rawRef = useRef<string[]>([]);

  const fetchLogs = useCallback(async (showLoading: boolean) => {
    if (busy.current) return;
    busy.current = true;
    if (showLoading) setLoading(true);
    try {
      const r = await commands.getRecentLogs(LOG_LINES);
      if (r.status === "error") throw r.error;
      if (logsChanged(rawRef.current, r.data)) {
        rawRef.current = r.data;
        setRaw(r.data);
      }
    } catch (e) {
      console.error("Failed to fetch logs:", e);
      toast.error("Failed to fetch logs");
    } finally {
      busy.current = false;
      if (showLoading) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void fetchLogs(true);
  }, [fetchLogs]);

  useEffect(() => {
    if (!live) return;
    const id = setInterval(() => void fetchLogs(false), LIVE_INTERVAL_MS);
    return () => clearInterval(id);
  }, [live, fetchLogs]);

  const parsed = useMemo(() => parseLogLines(raw), [raw]);
  const { visible, counts } = useMemo(() => filterLogLines(parsed, { levels, ai, clearedAt }), [parsed, levels, ai, clearedAt]);

  useEffect(() => {
    const el = scroller.current;
    if (el && live && follow.current) el.scrollTop = el.scrollHeight;
  }, [visible, live]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK_PX;
  };

  return (
    <div className="fl-logs">
      <header className="fl-logs-header">
        <span className="fl-logs-dot" aria-hidden="true" />
        <h1>Console</h1>
        <div className="fl-logs-toggles">
          {LEVELS.map((l) => (
            <button
              key={l}
              type="button"
              aria-pressed={levels[l]}
              className={`fl-log-toggle fl-level-${l.toLowerCase()} ${levels[l] ? "is-on" : ""}`}
              onClick={() => setLevels((s) => ({ ...s, [l]: !s[l] }))}
            >
              {l} <span className="fl-count">{counts[l]}</span>
            </button>
          ))}
          <span className="fl-logs-sep" />
          <button type="button" aria-pressed={ai} className={`fl-log-toggle fl-level-ai ${ai ? "is-on" : ""}`} onClick={() => setAi((v) => !v)}>
            AI <span className="fl-count">{counts.AI}</span>
          </button>
        </div>
        <div className="fl-logs-actions">
          <button type="button" aria-pressed={live} className={`fl-log-toggle ${live ? "is-on" : ""}`} onClick={() => setLive((v) => !v)}>
            LIVE
          </button>
          <button type="button" className="fl-icon-button" aria-label="Refresh" onClick={() => void fetchLogs(true)}>
            <Icon name="refresh-cw" size={14} className={loading ? "fl-spin" : ""} />
          </button>
          <button
            type="button"
            className="fl-icon-button"
            aria-label="Open log folder"
            onClick={async () => {
              try {
                const r = await commands.openLogFolder();
                if (r.status === "error") throw r.error;
              } catch (e) {
                console.error("Failed to open log folder:", e);
                toast.error("Failed to open log folder");
              }
            }}
          >
            <Icon name="folder-open" size={14} />
          </button>
          <button type="button" className="fl-icon-button" aria-label="Clear" onClick={() => setClearedAt(new Date().toISOString())}>
            <Icon name="trash-2" size={14} />
          </button>
        </div>
      </header>
      <div className="fl-logs-body" ref={scroller} onScroll={onScroll} data-testid="log-lines">
        {loading && raw.length === 0 ? (
          <div className="fl-logs-empty">Loading...</div>
        ) : visible.length === 0 ? (
          <div className="fl-logs-empty">Waiting for logs...</div>
        ) : (
          visible.map((line, i) => (
            <div key={i} className={`fl-log-row ${line.target === "ai" ? "is-ai" : ""}`} data-level={line.level ?? ""}>
              <span className="fl-log-time">{line.time}</span>
              <span className={`fl-log-level fl-level-${(line.level ?? "").toLowerCase()} ${line.continuation ? "is-hidden" : ""}`}>
                {line.level ?? ""}
              </span>
              <span className="fl-log-target" title={line.target ?? ""}>
                {line.continuation ? "" : (line.target ?? "").split("::").at(-1)}
              </span>
              <span className="fl-log-message">{line.message}</span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}

export default function LogViewerRoute() {
  return (
    <ThemeProvider>
      <LogViewerWindow />
      <Toaster />
    </ThemeProvider>
  );
}
