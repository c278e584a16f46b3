// The statistics window's frame; the statistics views mount here.

import { ThemeProvider } from "../theme/ThemeProvider";
import { Toaster } from "../ui/Toaster";

export default function StatisticsWindow() {
  return (
    <ThemeProvider>
      <div className="fl-statistics fl-bg" data-testid="statistics-window" />
      <Toaster />
    </ThemeProvider>
  );
}
