// Translation tables. Each view adds its own group; the frame carries the
// shared words. English is the fallback for any key a language lacks.

import { onboardingTexts } from "../onboarding/texts";
import { settingsTexts } from "../settings-window/texts";
import { coachTourTexts } from "../tour/texts";
import { shellTexts } from "../ui/texts";

export type Table = { [key: string]: string | Table };

import { feedsEn, feedsEs, feedsJa, feedsZh } from "../feeds/i18n";
import { libraryEn, libraryEs, libraryJa, libraryZh } from "../library/i18n";
import { readerEn, readerEs, readerJa, readerZh } from "../reader/i18n";

export const en: Table = {
  ...feedsEn,
  ...libraryEn,
  ...readerEn,
  common: {
    new: "New",
    active: "Active",
    delete: "Delete",
    cancel: "Cancel",
    name: "Name",
    next: "Next",
    skipForNow: "Skip for Now",
    back: "Back",
    completing: "Completing...",
    reset: "Reset",
    save: "Save",
    verify: "Verify",
    retry: "Retry",
    loading: "Loading...",
    add: "Add",
    applyUpdates: "Apply Updates",
    applyUpdatesWithShortcut: "Apply Updates ({{shortcut}})",
    shortcut: "Shortcut {{shortcut}}",
  },
  settings: settingsTexts.en, onboarding: onboardingTexts.en, coachTour: coachTourTexts.en, shell: shellTexts.en,
};

export const ja: Table = {
  ...feedsJa,
  ...libraryJa,
  ...readerJa,
  common: {
    new: "新規",
    active: "有効",
    delete: "削除",
    cancel: "キャンセル",
    name: "名前",
    next: "次へ",
    skipForNow: "今はスキップ",
    back: "戻る",
    completing: "完了中...",
    reset: "リセット",
    save: "保存",
    verify: "確認",
    retry: "再試行",
    loading: "読み込み中...",
    add: "追加",
    applyUpdates: "更新を適用",
    applyUpdatesWithShortcut: "更新を適用 ({{shortcut}})",
    shortcut: "ショートカット {{shortcut}}",
  },
  settings: settingsTexts.ja, onboarding: onboardingTexts.ja, coachTour: coachTourTexts.ja, shell: shellTexts.ja,
};

export const zh: Table = {
  ...feedsZh,
  ...libraryZh,
  ...readerZh,
  common: {
    new: "新建",
    active: "活跃",
    delete: "删除",
    cancel: "取消",
    name: "名称",
    next: "下一步",
    skipForNow: "暂时跳过",
    back: "返回",
    completing: "正在完成...",
    reset: "重置",
    save: "保存",
    verify: "验证",
    retry: "重试",
    loading: "加载中...",
    add: "添加",
    applyUpdates: "应用更新",
    applyUpdatesWithShortcut: "应用更新 ({{shortcut}})",
    shortcut: "快捷键 {{shortcut}}",
  },
  settings: settingsTexts.zh, onboarding: onboardingTexts.zh, coachTour: coachTourTexts.zh, shell: shellTexts.zh,
};

export const es: Table = {
  ...feedsEs,
  ...libraryEs,
  ...readerEs,
  common: {
    new: "Nuevo",
    active: "Activo",
    delete: "Eliminar",
    cancel: "Cancelar",
    name: "Nombre",
    next: "Siguiente",
    skipForNow: "Omitir por ahora",
    back: "Atrás",
    completing: "Completando...",
    reset: "Restablecer",
    save: "Guardar",
    verify: "Verificar",
    retry: "Reintentar",
    loading: "Cargando...",
    add: "Añadir",
    applyUpdates: "Aplicar actualizaciones",
    applyUpdatesWithShortcut: "Aplicar actualizaciones ({{shortcut}})",
    shortcut: "Atajo {{shortcut}}",
  },
  settings: settingsTexts.es, onboarding: onboardingTexts.es, coachTour: coachTourTexts.es, shell: shellTexts.es,
};
