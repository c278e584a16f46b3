// Choosing clips in the list: a click picks one, Cmd-click (Ctrl-click
// elsewhere) adds or removes one, Shift-click takes the range from the
// last clicked clip, Cmd A takes every loaded clip.

export interface SelectionState {
  selected: number | null;
  multi: number[];
  /** Where a Shift range starts. */
  anchor: number | null;
}

export interface ClickMods {
  toggle: boolean;
  range: boolean;
}

export function applyClick(s: SelectionState, order: readonly number[], id: number, mods: ClickMods): SelectionState {
  if (mods.range) {
    const from = s.anchor ?? s.selected ?? id;
    const a = order.indexOf(from);
    const b = order.indexOf(id);
    if (a < 0 || b < 0) return { selected: id, multi: [], anchor: id };
    const [lo, hi] = a <= b ? [a, b] : [b, a];
    return { selected: s.selected ?? id, multi: order.slice(lo, hi + 1), anchor: from };
  }
  if (mods.toggle) {
    const base = s.multi.length > 0 ? s.multi : s.selected !== null && order.includes(s.selected) ? [s.selected] : [];
    const multi = base.includes(id) ? base.filter((x) => x !== id) : [...base, id];
    return { selected: s.selected ?? id, multi, anchor: id };
  }
  return { selected: id, multi: [], anchor: id };
}

/** The clips a key acts on: the multiple selection, else the selected clip. */
export function actionTargets(selected: number | null, multi: readonly number[]): number[] {
  if (multi.length > 0) return [...multi];
  return selected === null ? [] : [selected];
}

/** The next clip for j (step 1) and k (step -1); the first one when none is selected. */
export function stepSelection(order: readonly number[], selected: number | null, step: number): number | null {
  if (order.length === 0) return null;
  const at = selected === null ? -1 : order.indexOf(selected);
  if (at < 0) return order[0];
  return order[Math.min(order.length - 1, Math.max(0, at + step))];
}
