// Placeholder entry until the front-end frame lands: mounts the bridge
// receiver and shows which route the window was opened on.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./ipc/core";

function App() {
  return (
    <main style={{ fontFamily: "sans-serif", padding: 24, background: "#1f2a44", color: "#f4f1ea", minHeight: "100vh" }}>
      <h1 id="app-title">Farrowlune</h1>
      <p id="route">{window.location.pathname + window.location.search}</p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
