// Log lines as the core writes them:
//   2026-01-02T03:04:05.123456Z  INFO farrowlune::feeds: message k=v
// Lines that do not start with a time stamp continue the message above.

export type LogLevel = "DEBUG" | "INFO" | "WARN" | "ERROR";

export interface LogLine {
  raw: string;
  /** The time stamp text as written (head lines only). */
  timestamp: string | null;
  /** HH:MM:SS, empty for continuation lines. */
  time: string;
  level: LogLevel | null;
  target: string | null;
  message: string;
  continuation: boolean;
}

const HEAD = /^(\d+-\d+-\d+T(\d+):(\d+):(\d+)\.\d+Z?)\s+/;
const LEVEL = /^(DEBUG|INFO|WARN|ERROR)\b\s*/i;
const TARGET = /^([\w:.-]+):(?:\s|$)/;

export function parseLogLines(lines: readonly string[]): LogLine[] {
  const out: LogLine[] = [];
  let level: LogLevel | null = null;
  let target: string | null = null;
  for (const raw of lines) {
    const head = HEAD.exec(raw);
    if (!head) {
      out.push({ raw, timestamp: null, time: "", level, target, message: raw, continuation: true });
      continue;
    }
    let rest = raw.slice(head[0].length);
    const lv = LEVEL.exec(rest);
    level = lv ? (lv[1].toUpperCase() as LogLevel) : null;
    if (lv) rest = rest.slice(lv[0].length);
    const tg = TARGET.exec(rest);
    target = tg ? tg[1] : null;
    if (tg) rest = rest.slice(tg[0].length);
    out.push({
      raw,
      timestamp: head[1],
      time: `${head[2].padStart(2, "0")}:${head[3]}:${head[4]}`,
      level,
      target,
      message: rest,
      continuation: false,
    });
  }
  return out;
}

export interface LogFilter {
  levels: Record<LogLevel, boolean>;
  ai: boolean;
  /** ISO time text; head lines sorting before it are hidden with their continuations. */
  clearedAt: string | null;
}

export interface Counts {
  DEBUG: number;
  INFO: number;
  WARN: number;
  ERROR: number;
  AI: number;
}

/** Applies the clear cut-off, counts what remains, and filters it. */
export function filterLogLines(lines: readonly LogLine[], f: LogFilter): { visible: LogLine[]; counts: Counts } {
  const counts: Counts = { DEBUG: 0, INFO: 0, WARN: 0, ERROR: 0, AI: 0 };
  const visible: LogLine[] = [];
  let hiddenByClear = false;
  for (const line of lines) {
    if (!line.continuation) hiddenByClear = f.clearedAt !== null && (line.timestamp ?? "") < f.clearedAt;
    if (hiddenByClear) continue;
    if (!line.continuation) {
      if (line.level) counts[line.level]++;
      if (line.target === "ai") counts.AI++;
    }
    if (line.target === "ai") {
      if (f.ai) visible.push(line);
    } else if (!line.level || f.levels[line.level]) {
      visible.push(line);
    }
  }
  return { visible, counts };
}

/** Whether a fetched list should replace the shown one. */
export function logsChanged(prev: readonly string[], next: readonly string[]): boolean {
  if (prev.length !== next.length) return true;
  const n = Math.min(10, next.length);
  for (let i = 1; i <= n; i++) {
    if (prev[prev.length - i] !== next[next.length - i]) return true;
  }
  return false;
}
