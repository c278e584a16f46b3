import { describe, expect, it } from "vitest";
import { icons } from "lucide-react";
import { iconFor } from "./Icon";

describe("icons by name", () => {
  it.each([
    ["refresh-cw", icons.RefreshCw],
    ["RefreshCw", icons.RefreshCw],
    ["folder_open", icons.FolderOpen],
    ["brain circuit", icons.BrainCircuit],
  ])("%s is found", (name, expected) => {
    expect(iconFor(name)).toBe(expected);
  });
  it.each([["no-such-icon"], [""], [null]])("%j has no icon (the caller's fallback applies)", (name) => {
    expect(iconFor(name)).toBeNull();
  });
});
