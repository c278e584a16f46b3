import { lazy, StrictMode, Suspense } from "react";
import MainWindow from "./main-window/MainWindow";
import { matchRoute, usePath } from "./router";

const SettingsWindow = lazy(() => import("./settings-window/SettingsWindow"));
const LogViewer = lazy(() => import("./logs/LogViewer"));
const StatisticsWindow = lazy(() => import("./secondary/StatisticsWindow"));

/** While a secondary view loads: an empty area in the background colour. */
function Loading() {
  return <div className="fl-blank fl-bg" />;
}

export function Routes() {
  const path = usePath();
  switch (matchRoute(path)) {
    case "settings":
      return <SettingsWindow />;
    case "logs":
      return <LogViewer />;
    case "statistics":
      return <StatisticsWindow />;
    default:
      return <MainWindow />;
  }
}

export function App() {
  return (
    <StrictMode>
      <Suspense fallback={<Loading />}>
        <Routes />
      </Suspense>
    </StrictMode>
  );
}
