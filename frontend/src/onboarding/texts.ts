// The first-run guide's texts ("onboarding" group).

import type { Table } from "../i18n/resources";

const en: Table = {
  welcome: {
    title: "Welcome to Farrowlune",
    description: "Read your feeds, keep what matters in your library and let AI summarise it. A few steps set everything up.",
    start: "Get Started",
  },
  language: { title: "Choose your language", description: "Farrowlune and its AI answers use this language." },
  appearance: { title: "Pick a look", description: "Light, dark or following the system, with a colour theme of your choice." },
  aiSelect: {
    title: "Set up AI",
    description: "Choose the service that writes summaries and answers questions. You can change it later in Settings.",
    onDevice: "Enable Apple Intelligence",
  },
  aiConfig: {
    title: "Connect {{provider}}",
    description: "Enter your API key. It is kept in the system keyring, never in the settings file.",
    apiKey: "API Key",
    endpoint: "Endpoint URL (optional)",
    model: "Model",
    verifying: "Verifying...",
  },
  ai: {
    errors: {
      invalidKey: "API Key is invalid. Please double-check and try again.",
      permission: "API Key does not have permission. Please check your API key settings.",
      rateLimited: "Too many requests. Please wait a moment and try again.",
      network: "Could not connect to the server. Please check your internet connection.",
      server: "The API server is currently unavailable. Please try again later.",
      generic: "Verification failed. Please check your API key and try again.",
    },
  },
  feeds: {
    title: "Add your first feeds",
    description: "Paste the address of a feed or a website, or bring your subscriptions along as an OPML file.",
    address: "Feed address",
    importOpml: "Import from an OPML file",
    noFeedFound: "No feed was found at this address, so nothing was added.",
    imported_one: "{{count}} feed imported",
    imported_other: "{{count}} feeds imported",
  },
  extension: {
    title: "Save from your browser",
    description: "The browser extension saves the page you are reading to your library with one click.",
    open: "Get Browser Extension",
  },
  final: {
    title: "You're all set!",
    description: "Try these to get to know Farrowlune:",
    start: "Start Reading",
  },
  missions: {
    mission_language: "Choose your language",
    mission_ai_setup: "Set up AI",
    mission_extension: "Get the browser extension",
    mission_feed_added: "Add a feed",
    mission_clip_starred: "Star a clip",
    mission_clip_archived: "Archive a clip",
    mission_read_later: "Save an article to Read Later",
  },
};

const ja: Table = {
  welcome: {
    title: "Farrowluneへようこそ",
    description: "フィードを読み、大切な記事をライブラリに残し、AIに要約させましょう。いくつかの手順で準備が整います。",
    start: "はじめる",
  },
  language: { title: "言語を選んでください", description: "Farrowluneの表示とAIの回答にこの言語を使います。" },
  appearance: { title: "見た目を選ぶ", description: "ライト、ダーク、システムに合わせる、とカラーテーマを選べます。" },
  aiSelect: {
    title: "AIを設定する",
    description: "要約や質問への回答に使うサービスを選んでください。あとで設定から変更できます。",
    onDevice: "Apple Intelligenceを有効にする",
  },
  aiConfig: {
    title: "{{provider}}に接続",
    description: "APIキーを入力してください。キーは設定ファイルではなくシステムのキーリングに保存されます。",
    apiKey: "APIキー",
    endpoint: "エンドポイントURL (任意)",
    model: "モデル",
    verifying: "確認中...",
  },
  ai: {
    errors: {
      invalidKey: "APIキーが無効です。確認してもう一度お試しください。",
      permission: "APIキーに権限がありません。APIキーの設定を確認してください。",
      rateLimited: "リクエストが多すぎます。少し待ってからもう一度お試しください。",
      network: "サーバーに接続できませんでした。インターネット接続を確認してください。",
      server: "APIサーバーが現在利用できません。しばらくしてからもう一度お試しください。",
      generic: "確認に失敗しました。APIキーを確認してもう一度お試しください。",
    },
  },
  feeds: {
    title: "最初のフィードを追加",
    description: "フィードやウェブサイトのアドレスを貼り付けるか、OPMLファイルで購読を取り込みます。",
    address: "フィードのアドレス",
    importOpml: "OPMLファイルから読み込む",
    noFeedFound: "このアドレスにフィードが見つからなかったため、何も追加されませんでした。",
    imported_other: "{{count}}件のフィードを読み込みました",
  },
  extension: {
    title: "ブラウザから保存",
    description: "ブラウザ拡張機能を使うと、読んでいるページをワンクリックでライブラリに保存できます。",
    open: "ブラウザ拡張機能を入手",
  },
  final: {
    title: "準備ができました!",
    description: "Farrowluneに慣れるために試してみましょう:",
    start: "読み始める",
  },
  missions: {
    mission_language: "言語を選ぶ",
    mission_ai_setup: "AIを設定する",
    mission_extension: "ブラウザ拡張機能を入手する",
    mission_feed_added: "フィードを追加する",
    mission_clip_starred: "クリップにスターを付ける",
    mission_clip_archived: "クリップをアーカイブする",
    mission_read_later: "記事を「あとで読む」に保存する",
  },
};

const zh: Table = {
  welcome: {
    title: "欢迎使用 Farrowlune",
    description: "阅读订阅源,把重要的内容留在资料库,并让 AI 为你总结。只需几步即可完成设置。",
    start: "开始",
  },
  language: { title: "选择语言", description: "Farrowlune 的界面和 AI 回答都使用此语言。" },
  appearance: { title: "选择外观", description: "浅色、深色或跟随系统,并可选择颜色主题。" },
  aiSelect: {
    title: "设置 AI",
    description: "选择用于撰写摘要和回答问题的服务。之后可以在设置中更改。",
    onDevice: "启用 Apple Intelligence",
  },
  aiConfig: {
    title: "连接 {{provider}}",
    description: "输入你的 API 密钥。密钥保存在系统密钥环中,而不是设置文件里。",
    apiKey: "API 密钥",
    endpoint: "端点 URL(可选)",
    model: "模型",
    verifying: "正在验证...",
  },
  ai: {
    errors: {
      invalidKey: "API 密钥无效。请检查后重试。",
      permission: "API 密钥没有权限。请检查 API 密钥的设置。",
      rateLimited: "请求过多。请稍候再试。",
      network: "无法连接到服务器。请检查网络连接。",
      server: "API 服务器暂时不可用。请稍后再试。",
      generic: "验证失败。请检查 API 密钥后重试。",
    },
  },
  feeds: {
    title: "添加第一个订阅源",
    description: "粘贴订阅源或网站的地址,或通过 OPML 文件导入你的订阅。",
    address: "订阅源地址",
    importOpml: "从 OPML 文件导入",
    noFeedFound: "在此地址未找到订阅源,未添加任何内容。",
    imported_other: "已导入 {{count}} 个订阅源",
  },
  extension: {
    title: "从浏览器保存",
    description: "浏览器扩展可以一键把正在阅读的页面保存到资料库。",
    open: "获取浏览器扩展",
  },
  final: {
    title: "一切就绪!",
    description: "试试这些来熟悉 Farrowlune:",
    start: "开始阅读",
  },
  missions: {
    mission_language: "选择语言",
    mission_ai_setup: "设置 AI",
    mission_extension: "获取浏览器扩展",
    mission_feed_added: "添加订阅源",
    mission_clip_starred: "为剪藏加星标",
    mission_clip_archived: "归档剪藏",
    mission_read_later: "把文章存到稍后阅读",
  },
};

const es: Table = {
  welcome: {
    title: "Te damos la bienvenida a Farrowlune",
    description: "Lee tus fuentes, guarda lo importante en tu biblioteca y deja que la IA lo resuma. Unos pocos pasos lo preparan todo.",
    start: "Empezar",
  },
  language: { title: "Elige tu idioma", description: "Farrowlune y las respuestas de la IA usarán este idioma." },
  appearance: { title: "Elige un aspecto", description: "Claro, oscuro o como el sistema, con el tema de color que prefieras." },
  aiSelect: {
    title: "Configura la IA",
    description: "Elige el servicio que escribe los resúmenes y responde a tus preguntas. Podrás cambiarlo en Ajustes.",
    onDevice: "Activar Apple Intelligence",
  },
  aiConfig: {
    title: "Conectar {{provider}}",
    description: "Introduce tu clave de API. Se guarda en el llavero del sistema, nunca en el archivo de ajustes.",
    apiKey: "Clave de API",
    endpoint: "URL del endpoint (opcional)",
    model: "Modelo",
    verifying: "Verificando...",
  },
  ai: {
    errors: {
      invalidKey: "La clave de API no es válida. Revísala e inténtalo de nuevo.",
      permission: "La clave de API no tiene permiso. Revisa los ajustes de tu clave.",
      rateLimited: "Demasiadas solicitudes. Espera un momento e inténtalo de nuevo.",
      network: "No se pudo conectar con el servidor. Revisa tu conexión a internet.",
      server: "El servidor de la API no está disponible. Inténtalo más tarde.",
      generic: "La verificación falló. Revisa tu clave de API e inténtalo de nuevo.",
    },
  },
  feeds: {
    title: "Añade tus primeras fuentes",
    description: "Pega la dirección de una fuente o de un sitio web, o trae tus suscripciones en un archivo OPML.",
    address: "Dirección de la fuente",
    importOpml: "Importar desde un archivo OPML",
    noFeedFound: "No se encontró ninguna fuente en esta dirección, así que no se añadió nada.",
    imported_one: "{{count}} fuente importada",
    imported_other: "{{count}} fuentes importadas",
  },
  extension: {
    title: "Guarda desde tu navegador",
    description: "La extensión del navegador guarda en tu biblioteca la página que estás leyendo con un clic.",
    open: "Obtener la extensión del navegador",
  },
  final: {
    title: "¡Todo listo!",
    description: "Prueba esto para conocer Farrowlune:",
    start: "Empezar a leer",
  },
  missions: {
    mission_language: "Elegir tu idioma",
    mission_ai_setup: "Configurar la IA",
    mission_extension: "Obtener la extensión del navegador",
    mission_feed_added: "Añadir una fuente",
    mission_clip_starred: "Destacar un clip",
    mission_clip_archived: "Archivar un clip",
    mission_read_later: "Guardar un artículo para leer más tarde",
  },
};

export const onboardingTexts = { en, ja, zh, es };
