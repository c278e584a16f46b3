import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initLanguage } from "./i18n/i18n";
import { installKeyboard } from "./keyboard/keyboard";
import { applyPlatformClasses } from "./platform";
import "./styles.css";

applyPlatformClasses();
document.documentElement.lang = initLanguage();
installKeyboard();

createRoot(document.getElementById("root")!).render(<App />);
