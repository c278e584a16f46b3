// The statistics window: the library's growth chart.

import { ThemeProvider } from "../theme/ThemeProvider";
import { Toaster } from "../ui/Toaster";
import { StatisticsView } from "../statistics/StatisticsView";

export default function StatisticsWindow() {
  return (
    <ThemeProvider>
      <div className="fl-statistics fl-bg" data-testid="statistics-window">
        <StatisticsView />
      </div>
      <Toaster />
    </ThemeProvider>
  );
}
