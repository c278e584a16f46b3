// The settings window's notices: toasts at the bottom right for 3 seconds.

import { showToast, type ToastKind } from "../ui/toast";

export const NOTICE_MS = 3000;

export const notice = {
  info: (m: string) => showToast(m, { kind: "info", durationMs: NOTICE_MS }),
  success: (m: string) => showToast(m, { kind: "success", durationMs: NOTICE_MS }),
  error: (m: string) => showToast(m, { kind: "error", durationMs: NOTICE_MS }),
  show: (m: string, kind: ToastKind) => showToast(m, { kind, durationMs: NOTICE_MS }),
};
