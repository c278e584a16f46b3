import { createRoot } from "react-dom/client";
import { App } from "./App";
import { initLanguage } from "./i18n/i18n";
import { installKeyboard } from "./keyboard/keyboard";
import { applyPlatformClasses } from "./platform";
import { applyStoredLook } from "./theme/ThemeProvider";
import "./styles.css";

applyPlatformClasses();
applyStoredLook();
document.documentElement.lang = initLanguage();
installKeyboard();

createRoot(document.getElementById("root")!).render(<App />);
