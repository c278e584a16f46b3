import { describe, expect, it } from "vitest";
import { filterLogLines, logsChanged, parseLogLines, type LogFilter } from "./parse";

describe("log line parsing", () => {
  it.each([
    [
      "2026-12-27T15:04:05.123456Z  INFO farrowlune::feeds::refresh: Refreshed feed feed_id=3",
      { time: "15:04:05", level: "INFO", target: "farrowlune::feeds::refresh", message: "Refreshed feed feed_id=3", continuation: false },
    ],
    [
      "2026-12-27T01:02:03.5Z ERROR ai: model said: no",
      { time: "01:02:03", level: "ERROR", target: "ai", message: "model said: no", continuation: false },
    ],
    [
      "2026-12-27T01:02:03.000001 debug my-crate.mod: lower-case level, no Z",
      { level: "DEBUG", target: "my-crate.mod", message: "lower-case level, no Z" },
    ],
    [
      "2026-12-27T01:02:03.000001Z  WARN farrowlune: ",
      { level: "WARN", target: "farrowlune", message: "" },
    ],
    [
      "2026-12-27T01:02:03.000001Z TRACE something odd",
      { level: null, target: null, message: "TRACE something odd", continuation: false },
    ],
    ["plain text", { time: "", level: null, target: null, message: "plain text", continuation: true }],
    ["2026-12-27 01:02:03 not ours", { continuation: true }],
  ])("%s", (line, expected) => {
    expect(parseLogLines([line])[0]).toMatchObject(expected);
  });

  it("continuation lines take the level and target of the head above", () => {
    const lines = parseLogLines([
      "2026-12-27T10:00:00.000000Z  WARN farrowlune::db: first",
      "  second line",
      "2026-12-27T10:00:01.000000Z ERROR ai: boom",
      "traceback",
    ]);
    expect(lines.map((l) => [l.level, l.target, l.continuation])).toEqual([
      ["WARN", "farrowlune::db", false],
      ["WARN", "farrowlune::db", true],
      ["ERROR", "ai", false],
      ["ERROR", "ai", true],
    ]);
  });
});

describe("filtering and counting", () => {
  const raw = [
    "orphan before any head",
    "2026-12-27T10:00:00.000000Z  INFO farrowlune: old",
    "  old continuation",
    "2026-12-27T10:00:05.000000Z ERROR ai: ai failure",
    "  ai detail",
    "2026-12-27T10:00:06.000000Z DEBUG farrowlune::x: debug",
    "2026-12-27T10:00:07.000000Z ERROR farrowlune::y: real error",
    "  error detail",
  ];
  const all: LogFilter = { levels: { DEBUG: true, INFO: true, WARN: true, ERROR: true }, ai: true, clearedAt: null };
  const msgs = (f: LogFilter) => filterLogLines(parseLogLines(raw), f).visible.map((l) => l.message.trim());

  it("counts head lines once per level and once more for AI", () => {
    expect(filterLogLines(parseLogLines(raw), all).counts).toEqual({ DEBUG: 1, INFO: 1, WARN: 0, ERROR: 2, AI: 1 });
  });

  it("AI lines follow only the AI toggle; others their level; lines without level always show", () => {
    expect(msgs({ ...all, ai: false })).toEqual([
      "orphan before any head", "old", "old continuation", "debug", "real error", "error detail",
    ]);
    expect(msgs({ ...all, levels: { ...all.levels, ERROR: false } })).toEqual([
      "orphan before any head", "old", "old continuation", "ai failure", "ai detail", "debug",
    ]);
  });

  it("clearing hides earlier head lines with their continuations and stops counting them", () => {
    const f = { ...all, clearedAt: "2026-12-27T10:00:05.500Z" };
    expect(msgs(f)).toEqual(["orphan before any head", "debug", "real error", "error detail"]);
    expect(filterLogLines(parseLogLines(raw), f).counts).toEqual({ DEBUG: 1, INFO: 0, WARN: 0, ERROR: 1, AI: 0 });
  });
});

describe("replacing the shown list", () => {
  const base = Array.from({ length: 30 }, (_, i) => `line ${i}`);
  it.each([
    ["same list", base, false],
    ["longer list", [...base, "line 30"], true],
    ["one of the last ten differs", base.map((l, i) => (i === 25 ? "changed" : l)), true],
    ["only an older line differs", base.map((l, i) => (i === 3 ? "changed" : l)), false],
  ])("%s", (_, next, changed) => {
    expect(logsChanged(base, next)).toBe(changed);
  });
  it("an empty list replaces a non-empty one", () => {
    expect(logsChanged(["a"], [])).toBe(true);
    expect(logsChanged([], [])).toBe(false);
  });
});
