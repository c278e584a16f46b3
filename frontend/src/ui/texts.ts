// Texts of the window's own frame that every window shows (links that could
// not be opened, the sidebar's buttons), in the interface's four languages.

import type { Table } from "../i18n/resources";

export const shellTexts: Record<"en" | "ja" | "zh" | "es", Table> = {
  en: {
    openFailed: "No web browser could open {{address}}.",
    openFailedNoAddress: "No web browser could open the page.",
    openLogViewer: "Open Log Viewer",
  },
  ja: {
    openFailed: "{{address}} を開けるウェブブラウザがありませんでした。",
    openFailedNoAddress: "ページを開けるウェブブラウザがありませんでした。",
    openLogViewer: "ログビューアを開く",
  },
  zh: {
    openFailed: "没有可以打开 {{address}} 的网页浏览器。",
    openFailedNoAddress: "没有可以打开该页面的网页浏览器。",
    openLogViewer: "打开日志查看器",
  },
  es: {
    openFailed: "Ningún navegador web pudo abrir {{address}}.",
    openFailedNoAddress: "Ningún navegador web pudo abrir la página.",
    openLogViewer: "Abrir el visor de registros",
  },
};
