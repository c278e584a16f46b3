// Texts of the AI queue strip and the AI error dialog, in the interface's
// four languages.

import { addTexts } from "../i18n/i18n";
import type { Table } from "../i18n/resources";

function kinds(t: Record<string, [string, string, string]>): Table {
  const out: Table = {};
  for (const [kind, [label, title, subtitle]] of Object.entries(t)) out[kind] = { label, title, subtitle };
  return out;
}

const queue: Record<"en" | "ja" | "zh" | "es", Table> = {
  en: {
    ai: "AI",
    header: "AI Queue",
    running_other: "{{count}} running",
    queued_other: "{{count}} queued",
    planned_other: "{{count}} planned",
    issues_one: "{{count}} issue",
    issues_other: "{{count}} issues",
    stripLabel: "AI activity: {{running}} running, {{queued}} queued, {{planned}} planned, {{failed}} failed",
    more: "+{{count}} more",
    status: { planned: "Planned", queued: "Queued", running: "Running", failed: "Needs attention" },
    kind: kinds({
      summary: ["Summary", "Writing summary", "Summary"],
      perspectives: ["Comments", "Writing comments", "Comments"],
      tagging: ["Tags", "Preparing tags", "Tags"],
      persona: ["Clustering", "Clustering", "Learning preferences"],
      clustering: ["Clustering", "Clustering", "Naming clusters"],
      chat: ["Chat", "Answering question", "Chat"],
    }),
  },
  ja: {
    ai: "AI",
    header: "AI キュー",
    running_other: "実行中 {{count}}",
    queued_other: "待機中 {{count}}",
    planned_other: "予定 {{count}}",
    issues_other: "問題 {{count}}",
    stripLabel: "AI の処理: 実行中 {{running}}、待機中 {{queued}}、予定 {{planned}}、失敗 {{failed}}",
    more: "ほか {{count}} 件",
    status: { planned: "予定", queued: "待機中", running: "実行中", failed: "要確認" },
    kind: kinds({
      summary: ["要約", "要約を作成中", "要約"],
      perspectives: ["コメント", "コメントを作成中", "コメント"],
      tagging: ["タグ", "タグを準備中", "タグ"],
      persona: ["クラスタリング", "クラスタリング", "好みを学習中"],
      clustering: ["クラスタリング", "クラスタリング", "クラスタに名前を付けています"],
      chat: ["チャット", "質問に回答中", "チャット"],
    }),
  },
  zh: {
    ai: "AI",
    header: "AI 队列",
    running_other: "{{count}} 个运行中",
    queued_other: "{{count}} 个排队中",
    planned_other: "{{count}} 个已计划",
    issues_other: "{{count}} 个问题",
    stripLabel: "AI 活动：{{running}} 个运行中，{{queued}} 个排队中，{{planned}} 个已计划，{{failed}} 个失败",
    more: "另外 {{count}} 个",
    status: { planned: "已计划", queued: "排队中", running: "运行中", failed: "需要处理" },
    kind: kinds({
      summary: ["摘要", "正在撰写摘要", "摘要"],
      perspectives: ["评论", "正在撰写评论", "评论"],
      tagging: ["标签", "正在准备标签", "标签"],
      persona: ["聚类", "聚类", "正在学习偏好"],
      clustering: ["聚类", "聚类", "正在为聚类命名"],
      chat: ["聊天", "正在回答问题", "聊天"],
    }),
  },
  es: {
    ai: "IA",
    header: "Cola de IA",
    running_other: "{{count}} en curso",
    queued_other: "{{count}} en cola",
    planned_other: "{{count}} previstas",
    issues_one: "{{count}} problema",
    issues_other: "{{count}} problemas",
    stripLabel: "Actividad de IA: {{running}} en curso, {{queued}} en cola, {{planned}} previstas, {{failed}} con errores",
    more: "+{{count}} más",
    status: { planned: "Prevista", queued: "En cola", running: "En curso", failed: "Requiere atención" },
    kind: kinds({
      summary: ["Resumen", "Escribiendo el resumen", "Resumen"],
      perspectives: ["Comentarios", "Escribiendo comentarios", "Comentarios"],
      tagging: ["Etiquetas", "Preparando etiquetas", "Etiquetas"],
      persona: ["Agrupación", "Agrupación", "Aprendiendo tus preferencias"],
      clustering: ["Agrupación", "Agrupación", "Poniendo nombre a los grupos"],
      chat: ["Chat", "Respondiendo la pregunta", "Chat"],
    }),
  },
};

type ErrorText = [string, string];
function errors(texts: Record<string, ErrorText>, buttons: Table): Table {
  const out: Table = { ...buttons };
  for (const [type, [title, description]] of Object.entries(texts)) out[type] = { title, description };
  return out;
}

const error: Record<"en" | "ja" | "zh" | "es", Table> = {
  en: errors(
    {
      no_provider: ["No AI Provider Configured", "Please configure an AI provider in Settings to enable AI summaries and comments."],
      auth_failed: ["Authentication Failed", "Your API key appears to be invalid. Please check your API key in Settings."],
      connection_failed: ["Connection Failed", "Could not connect to the AI provider. Please check your endpoint URL in Settings."],
      rate_limited: ["Rate Limited", "You have exceeded the rate limit. Please wait a moment or check your plan."],
      json_mode_ignored: [
        "AI Response Format Mismatch",
        "The selected model did not return the JSON format required for summaries and comments. Try again or choose a model with reliable JSON output.",
      ],
      json_parse_failed: ["Could Not Read AI Response", "The AI returned JSON-like content, but the format was invalid. Trying again may resolve it."],
      response_format_not_supported: [
        "JSON Output Not Supported",
        "This AI endpoint does not support JSON output mode. Choose a model or provider that supports JSON mode.",
      ],
      too_long: [
        "Article Too Long to Summarize",
        "Farrowlune could not safely summarize the complete article with the current AI model. Any existing summary was kept.",
      ],
      other: ["AI Request Failed", "An error occurred while processing your request. Please check your AI settings."],
    },
    { dismiss: "Dismiss", retry: "Retry", retrying: "Retrying...", openSettings: "Open Settings", technicalDetails: "Technical Details" },
  ),
  ja: errors(
    {
      no_provider: ["AI プロバイダが設定されていません", "AI の要約とコメントを使うには、設定で AI プロバイダを設定してください。"],
      auth_failed: ["認証に失敗しました", "API キーが無効のようです。設定で API キーを確認してください。"],
      connection_failed: ["接続に失敗しました", "AI プロバイダに接続できませんでした。設定でエンドポイント URL を確認してください。"],
      rate_limited: ["レート制限に達しました", "レート制限を超えました。しばらく待つか、ご契約のプランを確認してください。"],
      json_mode_ignored: [
        "AI の応答形式が一致しません",
        "選択したモデルは、要約とコメントに必要な JSON 形式で応答しませんでした。もう一度試すか、JSON 出力が安定したモデルを選んでください。",
      ],
      json_parse_failed: ["AI の応答を読み取れません", "AI は JSON に似た内容を返しましたが、形式が正しくありませんでした。もう一度試すと解決することがあります。"],
      response_format_not_supported: [
        "JSON 出力に対応していません",
        "この AI エンドポイントは JSON 出力モードに対応していません。JSON モードに対応したモデルまたはプロバイダを選んでください。",
      ],
      too_long: ["記事が長すぎて要約できません", "現在の AI モデルでは記事全体を安全に要約できませんでした。既存の要約はそのまま残しています。"],
      other: ["AI リクエストに失敗しました", "リクエストの処理中にエラーが発生しました。AI の設定を確認してください。"],
    },
    { dismiss: "閉じる", retry: "再試行", retrying: "再試行中...", openSettings: "設定を開く", technicalDetails: "技術的な詳細" },
  ),
  zh: errors(
    {
      no_provider: ["未配置 AI 提供商", "请在设置中配置 AI 提供商，以启用 AI 摘要和评论。"],
      auth_failed: ["身份验证失败", "您的 API 密钥似乎无效。请在设置中检查 API 密钥。"],
      connection_failed: ["连接失败", "无法连接到 AI 提供商。请在设置中检查端点 URL。"],
      rate_limited: ["请求过于频繁", "您已超出速率限制。请稍候，或检查您的套餐。"],
      json_mode_ignored: ["AI 响应格式不匹配", "所选模型没有返回摘要和评论所需的 JSON 格式。请重试，或选择 JSON 输出可靠的模型。"],
      json_parse_failed: ["无法读取 AI 响应", "AI 返回了类似 JSON 的内容，但格式无效。重试可能会解决问题。"],
      response_format_not_supported: ["不支持 JSON 输出", "此 AI 端点不支持 JSON 输出模式。请选择支持 JSON 模式的模型或提供商。"],
      too_long: ["文章过长，无法摘要", "使用当前 AI 模型无法安全地摘要整篇文章。已保留现有摘要。"],
      other: ["AI 请求失败", "处理您的请求时出错。请检查您的 AI 设置。"],
    },
    { dismiss: "关闭", retry: "重试", retrying: "正在重试...", openSettings: "打开设置", technicalDetails: "技术详情" },
  ),
  es: errors(
    {
      no_provider: ["No hay un proveedor de IA configurado", "Configura un proveedor de IA en Ajustes para activar los resúmenes y comentarios con IA."],
      auth_failed: ["Error de autenticación", "Tu clave de API parece no ser válida. Revisa tu clave de API en Ajustes."],
      connection_failed: ["Error de conexión", "No se pudo conectar con el proveedor de IA. Revisa la URL del endpoint en Ajustes."],
      rate_limited: ["Límite de solicitudes", "Has superado el límite de solicitudes. Espera un momento o revisa tu plan."],
      json_mode_ignored: [
        "Formato de respuesta de IA no coincide",
        "El modelo elegido no devolvió el formato JSON que necesitan los resúmenes y comentarios. Inténtalo de nuevo o elige un modelo con salida JSON fiable.",
      ],
      json_parse_failed: ["No se pudo leer la respuesta de la IA", "La IA devolvió contenido parecido a JSON, pero con un formato no válido. Volver a intentarlo puede resolverlo."],
      response_format_not_supported: [
        "Salida JSON no compatible",
        "Este endpoint de IA no admite el modo de salida JSON. Elige un modelo o proveedor que admita el modo JSON.",
      ],
      too_long: [
        "Artículo demasiado largo para resumir",
        "Farrowlune no pudo resumir con seguridad el artículo completo con el modelo de IA actual. Se ha conservado el resumen existente.",
      ],
      other: ["Error en la solicitud de IA", "Se produjo un error al procesar tu solicitud. Revisa tus ajustes de IA."],
    },
    { dismiss: "Cerrar", retry: "Reintentar", retrying: "Reintentando...", openSettings: "Abrir Ajustes", technicalDetails: "Detalles técnicos" },
  ),
};

for (const lang of ["en", "ja", "zh", "es"] as const) {
  addTexts(lang, "aiQueue", queue[lang]);
  addTexts(lang, "aiError", error[lang]);
}
