// The one way a menu, popover or small editor opens: drawn above the page
// (at the body's end, so no parent's clipping, scrolling or stacking can cut
// or cover it), placed by `placePopup` next to its anchor and whole inside
// the window (or the part given as `within`), placed again when the window
// resizes or anything scrolls. A press outside it (other than on its anchor,
// which toggles it itself) or Escape closes it.
//
// A button that opens a popup drops its tooltip while the popup is open
// (`popupTrigger`): the desktop draws a tooltip below the pointer, which is
// where the popup opens.

import { useCallback, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { boxOf, placePopup, type Box, type Placement } from "./placement";

export type PopupAnchor = RefObject<Element | null> | (() => Box | null);

export interface PopoverProps {
  /** What it belongs to: an element, or a function giving a box (a pointer position, say). */
  anchor: PopupAnchor;
  onClose(): void;
  children: ReactNode;
  className?: string;
  role?: string;
  label?: string;
  testId?: string;
  align?: "start" | "end";
  /** The element whose visible box the popup must stay in (besides the window). */
  within?: RefObject<Element | null>;
  /** Keeps the popup open on a press outside it (the owner closes it). */
  keepOnOutsidePress?: boolean;
  onKeyDown?(e: React.KeyboardEvent<HTMLDivElement>): void;
  onMouseDown?(e: React.MouseEvent<HTMLDivElement>): void;
}

function anchorBox(anchor: PopupAnchor): Box | null {
  if (typeof anchor === "function") return anchor();
  const el = anchor.current;
  return el ? boxOf(el.getBoundingClientRect()) : null;
}

function anchorElement(anchor: PopupAnchor): Element | null {
  return typeof anchor === "function" ? null : anchor.current;
}

/** Props for the button that opens a popup: no tooltip while it is open. */
export function popupTrigger(open: boolean, tooltip: string, haspopup: "menu" | "dialog" | "listbox" = "menu") {
  return { title: open ? undefined : tooltip, "aria-expanded": open, "aria-haspopup": haspopup } as const;
}

export function Popover({ anchor, onClose, children, className, role, label, testId, align, within, keepOnOutsidePress, onKeyDown, onMouseDown }: PopoverProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [placed, setPlaced] = useState<Placement | null>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const anchorRef = useRef(anchor);
  anchorRef.current = anchor;

  const place = useCallback(() => {
    const el = ref.current;
    const box = anchorBox(anchorRef.current);
    if (!el || !box) return;
    // measured at its natural size, not at a size an earlier placement capped
    const width = el.scrollWidth || el.offsetWidth;
    const height = el.scrollHeight || el.offsetHeight;
    const area = within?.current ? boxOf(within.current.getBoundingClientRect()) : undefined;
    const next = placePopup(box, { width, height }, { width: window.innerWidth, height: window.innerHeight }, { align, within: area });
    setPlaced((prev) =>
      prev && prev.left === next.left && prev.top === next.top && prev.maxHeight === next.maxHeight && prev.maxWidth === next.maxWidth ? prev : next,
    );
  }, [align, within]);

  useLayoutEffect(() => {
    place();
    const onScroll = () => place();
    window.addEventListener("resize", onScroll);
    window.addEventListener("scroll", onScroll, true);
    // its content may grow (a list that loads) and the anchor may move
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => place()) : null;
    if (observer && ref.current) observer.observe(ref.current);
    return () => {
      window.removeEventListener("resize", onScroll);
      window.removeEventListener("scroll", onScroll, true);
      observer?.disconnect();
    };
  }, [place]);

  useLayoutEffect(() => {
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (ref.current?.contains(target)) return;
      if (anchorElement(anchorRef.current)?.contains(target)) return;
      if (!keepOnOutsidePress) close.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") close.current();
    };
    window.addEventListener("mousedown", onDown, true);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      document.removeEventListener("keydown", onKey);
    };
  }, [keepOnOutsidePress]);

  const style: CSSProperties = placed
    ? { left: placed.left, top: placed.top, maxHeight: placed.maxHeight, maxWidth: placed.maxWidth }
    : { left: 0, top: 0, visibility: "hidden" };
  return createPortal(
    <div
      ref={ref}
      className={`fl-popup ${className ?? ""}`}
      role={role}
      aria-label={label}
      data-testid={testId}
      data-side={placed?.side}
      style={style}
      onKeyDown={onKeyDown}
      onMouseDown={onMouseDown}
    >
      {children}
    </div>,
    document.body,
  );
}
