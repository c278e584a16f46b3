// The clip's tags under its title, and the picker that adds them: typing
// narrows the library's tags, Enter attaches the chosen one or creates the
// typed name (the core answers an existing tag for a name that differs only
// in letter case), × takes a tag off.

import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { useTranslation } from "../i18n/i18n";
import { commands, safeListen } from "../ipc/bridge";
import type { Tag } from "../ipc/types";
import { Icon } from "../ui/Icon";
import { Popover, popupTrigger } from "../ui/Popover";
import { toast } from "../ui/toast";
import { errorText } from "./records";

/** Letter case as the library compares tag names: only A–Z fold. */
export function sameTagName(a: string, b: string): boolean {
  const fold = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
  return fold(a) === fold(b);
}

export function sortTags(tags: Tag[]): Tag[] {
  return [...tags].sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" }) || a.id - b.id);
}

/** A key press that belongs to an input method still composing text. */
export function composing(e: KeyboardEvent): boolean {
  return e.nativeEvent.isComposing || e.keyCode === 229;
}

type Option = { kind: "tag"; tag: Tag } | { kind: "create"; name: string };

export function TagPicker({
  clipId,
  attached,
  onAttached,
  onClose,
  anchor,
  within,
}: {
  clipId: number;
  attached: readonly Tag[];
  onAttached(tag: Tag): void;
  onClose(): void;
  /** The tag button it opens at; inside `within` (the reader's scrolled area) even when that button is scrolled away. */
  anchor: RefObject<Element | null>;
  within?: RefObject<Element | null>;
}) {
  const { t } = useTranslation();
  const [all, setAll] = useState<Tag[]>([]);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let alive = true;
    commands.getAllTags(null, null, null, null).then(
      (r) => {
        if (!alive) return;
        if (r.status === "ok" && Array.isArray(r.data)) setAll(r.data.map(({ id, name, createdAt }) => ({ id, name, createdAt })));
        else if (r.status === "error") console.warn("Failed to load tags:", r.error);
      },
      (e) => console.warn("Failed to load tags:", e),
    );
    const offs = [
      safeListen<Tag>("tag-created", (tag) => {
        if (typeof tag?.id === "number") setAll((list) => (list.some((x) => x.id === tag.id) ? list : [...list, tag]));
      }),
      safeListen<Tag>("tag-renamed", (tag) => {
        if (typeof tag?.id === "number") setAll((list) => list.map((x) => (x.id === tag.id ? { ...x, name: tag.name } : x)));
      }),
      safeListen<number>("tag-deleted", (id) => setAll((list) => list.filter((x) => x.id !== id))),
    ];
    input.current?.focus();
    return () => {
      alive = false;
      offs.forEach((off) => off());
    };
  }, []);

  const options = useMemo<Option[]>(() => {
    const typed = query.trim();
    const free = sortTags(all.filter((x) => !attached.some((a) => a.id === x.id)));
    if (!typed) return free.map((tag) => ({ kind: "tag", tag }));
    const exact = all.find((x) => sameTagName(x.name, typed));
    const lower = typed.toLocaleLowerCase();
    const partial = free.filter((x) => x.id !== exact?.id && x.name.toLocaleLowerCase().includes(lower));
    const head: Option[] = exact ? [{ kind: "tag", tag: exact }] : [{ kind: "create", name: typed }];
    return [...head, ...partial.map((tag) => ({ kind: "tag" as const, tag }))];
  }, [all, attached, query]);

  useEffect(() => setActive(0), [query]);

  const choose = async (option: Option | undefined) => {
    if (!option || busy) return;
    setBusy(true);
    try {
      let tag: Tag;
      if (option.kind === "tag") tag = option.tag;
      else {
        const r = await commands.createTag(option.name);
        if (r.status === "error") throw r.error;
        tag = r.data;
      }
      if (!attached.some((a) => a.id === tag.id)) {
        const r = await commands.addTagToClip(clipId, tag.id);
        if (r.status === "error") throw r.error;
        onAttached(tag);
      }
      setAll((list) => (list.some((x) => x.id === tag.id) ? list : [...list, tag]));
      setQuery("");
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setBusy(false);
      input.current?.focus();
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (composing(e)) return;
    if (e.key === "Enter") {
      e.preventDefault();
      void choose(options[active]);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (options.length === 0) return;
      setActive((i) => (i + (e.key === "ArrowDown" ? 1 : -1) + options.length) % options.length);
    }
  };

  return (
    <Popover anchor={anchor} within={within} onClose={onClose} className="fl-tag-picker" testId="tag-picker" label={t("reader.addTag")}>
      <input
        ref={input}
        type="text"
        className="fl-tag-input"
        aria-label={t("reader.addTag")}
        placeholder={t("reader.tagPlaceholder")}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <ul role="listbox" className="fl-tag-options" aria-label={t("reader.tags")}>
        {options.length === 0 && <li className="fl-muted">{t("reader.noTagsMatch")}</li>}
        {options.map((o, i) => (
          <li
            key={o.kind === "tag" ? `t${o.tag.id}` : "create"}
            role="option"
            aria-selected={i === active}
            className={i === active ? "is-active" : ""}
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => void choose(o)}
          >
            {o.kind === "tag" ? `#${o.tag.name}` : t("reader.createTag", { name: o.name })}
          </li>
        ))}
      </ul>
    </Popover>
  );
}

export function TagChips({
  tags,
  onRemove,
  onAdd,
  addButton,
  pickerOpen = false,
}: {
  tags: readonly Tag[];
  onRemove(tag: Tag): void;
  onAdd(): void;
  addButton?: RefObject<HTMLButtonElement | null>;
  pickerOpen?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <div className="fl-reader-tags" data-testid="reader-tags">
      {tags.map((tag) => (
        <span key={tag.id} className="fl-tag-chip">
          <span>{`#${tag.name}`}</span>
          <button type="button" aria-label={t("reader.removeTag", { name: tag.name })} onClick={() => onRemove(tag)}>
            ×
          </button>
        </span>
      ))}
      <button ref={addButton} type="button" className="fl-icon-button fl-tag-add" aria-label={t("reader.addTag")} {...popupTrigger(pickerOpen, `${t("reader.addTag")} (t)`, "dialog")} onClick={onAdd}>
        <Icon name="tag" size={13} />
      </button>
    </div>
  );
}
