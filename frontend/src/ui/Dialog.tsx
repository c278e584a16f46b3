import { useEffect, useRef, type ReactNode } from "react";
import { useTranslation } from "../i18n/i18n";

/** A modal panel; Escape and the backdrop call onClose. */
export function Dialog({
  title,
  onClose,
  children,
  footer,
  className,
  labelledBy,
}: {
  title?: string;
  onClose(): void;
  children: ReactNode;
  footer?: ReactNode;
  className?: string;
  labelledBy?: string;
}) {
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const prev = document.activeElement as HTMLElement | null;
    const first = panel.current?.querySelector<HTMLElement>("input, button, [tabindex]");
    (first ?? panel.current)?.focus();
    return () => prev?.focus?.();
  }, []);
  return (
    <div className="fl-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={panel}
        className={`fl-dialog ${className ?? ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={labelledBy ? undefined : title}
        aria-labelledby={labelledBy}
        tabIndex={-1}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onClose();
          }
        }}
      >
        {title && <h2 className="fl-dialog-title">{title}</h2>}
        <div className="fl-dialog-body">{children}</div>
        {footer && <div className="fl-dialog-footer">{footer}</div>}
      </div>
    </div>
  );
}

/** A question with Cancel and one confirming button. */
export function ConfirmDialog({
  title,
  children,
  confirmLabel,
  onConfirm,
  onClose,
  danger,
  busy,
}: {
  title: string;
  children?: ReactNode;
  confirmLabel: string;
  onConfirm(): void;
  onClose(): void;
  danger?: boolean;
  busy?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <Dialog
      title={title}
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="fl-button" onClick={onClose} disabled={busy}>
            {t("common.cancel")}
          </button>
          <button type="button" className={`fl-button ${danger ? "fl-button-danger" : "fl-button-primary"}`} onClick={onConfirm} disabled={busy}>
            {confirmLabel}
          </button>
        </>
      }
    >
      {children}
    </Dialog>
  );
}
