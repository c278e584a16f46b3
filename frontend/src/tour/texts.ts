// The guided tour's texts ("coachTour" group).

import type { Table } from "../i18n/resources";

const en: Table = {
  libraryNav: { title: "Your library", description: "Everything you saved lives here: Read Later, Starred and the archive." },
  libraryFilters: { title: "Filters", description: "Switch between Read Later, Starred and Archived, each with its count." },
  viewMode: { title: "How the list is shown", description: "Group clips by topic, or sort them by time, score or reading progress." },
  feedsNav: { title: "Feeds", description: "Your subscriptions and their new articles. Press {{feedsShortcut}} to come here." },
  refreshAll: { title: "Refresh all feeds", description: "Fetch new articles from every feed at once." },
  readLater: { title: "Read Later", description: "Articles you save from feeds or the browser land here, summarised by AI." },
  settings: { title: "Settings", description: "AI providers, reading options, feeds, vault sync and more." },
  shortcuts: { title: "Keyboard first", description: "Press ? at any time to see every shortcut, or {{paletteShortcut}} for the command palette." },
  progress: "{{current}} of {{total}}",
  skip: "Skip tour",
  done: "Done",
};

const ja: Table = {
  libraryNav: { title: "ライブラリ", description: "保存したものはすべてここにあります: あとで読む、スター、アーカイブ。" },
  libraryFilters: { title: "フィルター", description: "あとで読む、スター、アーカイブを件数付きで切り替えます。" },
  viewMode: { title: "一覧の表示方法", description: "クリップをトピックでまとめたり、時間・スコア・読書の進捗で並べたりできます。" },
  feedsNav: { title: "フィード", description: "購読と新着記事はこちら。{{feedsShortcut}} でいつでも移動できます。" },
  refreshAll: { title: "すべてのフィードを更新", description: "すべてのフィードから新しい記事を一度に取得します。" },
  readLater: { title: "あとで読む", description: "フィードやブラウザから保存した記事はここに入り、AIが要約します。" },
  settings: { title: "設定", description: "AIプロバイダー、読書の設定、フィード、保管庫の同期などはこちら。" },
  shortcuts: { title: "キーボードで操作", description: "? でショートカット一覧、{{paletteShortcut}} でコマンドパレットを開きます。" },
  progress: "{{current}} / {{total}}",
  skip: "ツアーをスキップ",
  done: "完了",
};

const zh: Table = {
  libraryNav: { title: "你的资料库", description: "保存的一切都在这里:稍后阅读、星标和归档。" },
  libraryFilters: { title: "筛选", description: "在稍后阅读、星标和已归档之间切换,并显示各自的数量。" },
  viewMode: { title: "列表显示方式", description: "按主题分组剪藏,或按时间、评分、阅读进度排序。" },
  feedsNav: { title: "订阅源", description: "你的订阅和新文章都在这里。按 {{feedsShortcut}} 即可前往。" },
  refreshAll: { title: "刷新全部订阅源", description: "一次从所有订阅源获取新文章。" },
  readLater: { title: "稍后阅读", description: "从订阅源或浏览器保存的文章会放在这里,并由 AI 总结。" },
  settings: { title: "设置", description: "AI 提供商、阅读选项、订阅源、库同步等。" },
  shortcuts: { title: "键盘优先", description: "随时按 ? 查看所有快捷键,或按 {{paletteShortcut}} 打开命令面板。" },
  progress: "{{current}} / {{total}}",
  skip: "跳过导览",
  done: "完成",
};

const es: Table = {
  libraryNav: { title: "Tu biblioteca", description: "Todo lo que guardas está aquí: Leer más tarde, Destacados y el archivo." },
  libraryFilters: { title: "Filtros", description: "Cambia entre Leer más tarde, Destacados y Archivados, cada uno con su número." },
  viewMode: { title: "Cómo se muestra la lista", description: "Agrupa los clips por tema u ordénalos por fecha, puntuación o progreso de lectura." },
  feedsNav: { title: "Fuentes", description: "Tus suscripciones y sus artículos nuevos. Pulsa {{feedsShortcut}} para venir aquí." },
  refreshAll: { title: "Actualizar todas las fuentes", description: "Obtén a la vez los artículos nuevos de todas las fuentes." },
  readLater: { title: "Leer más tarde", description: "Los artículos que guardas desde las fuentes o el navegador llegan aquí, resumidos por la IA." },
  settings: { title: "Ajustes", description: "Proveedores de IA, opciones de lectura, fuentes, sincronización y más." },
  shortcuts: { title: "Primero el teclado", description: "Pulsa ? en cualquier momento para ver los atajos, o {{paletteShortcut}} para la paleta de comandos." },
  progress: "{{current}} de {{total}}",
  skip: "Saltar el recorrido",
  done: "Hecho",
};

export const coachTourTexts = { en, ja, zh, es };
