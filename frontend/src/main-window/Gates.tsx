// The main window's gates, strictly one after the other: start-up mode,
// then (degraded) the recovery screen, then the embedding model, then the
// application.

import { useEffect, useState, type ReactNode } from "react";
import { commands } from "../ipc/bridge";
import type { StartupMode } from "../ipc/types";
import { appStore, type AppStore } from "./appState";
import { RecoveryScreen } from "./RecoveryScreen";
import { errorMessage } from "./updater";

export type GateState =
  | { kind: "checking-mode" }
  | { kind: "degraded"; reason: string; canResetDatabase: boolean }
  | { kind: "embedding-check" }
  | { kind: "embedding-download" }
  | { kind: "ready" };

export function Gates({ children, store = appStore }: { children: ReactNode; store?: AppStore }) {
  const [gate, setGate] = useState<GateState>({ kind: "checking-mode" });

  useEffect(() => {
    let alive = true;
    const go = (g: GateState) => alive && setGate(g);
    (async () => {
      let mode: StartupMode;
      try {
        mode = await commands.getStartupMode();
      } catch (e) {
        mode = {
          Degraded: { reason: `Could not determine database startup mode: ${errorMessage(e)}`, canResetDatabase: false },
        };
      }
      if (mode !== "Normal" && typeof mode === "object" && mode && "Degraded" in mode) {
        go({ kind: "degraded", reason: mode.Degraded.reason, canResetDatabase: mode.Degraded.canResetDatabase === true });
        return;
      }
      const open = () => {
        if (!alive) return;
        store.set({ startupGateOpen: true });
        go({ kind: "ready" });
      };
      if (store.get().embeddingReady) return open();
      go({ kind: "embedding-check" });
      try {
        if (!(await commands.checkEmbeddingModelReady())) {
          go({ kind: "embedding-download" });
          const r = await commands.initializeEmbeddingModel();
          if (r.status === "error") throw r.error;
        }
        store.set({ embeddingReady: true });
      } catch (e) {
        console.error("Embedding initialization failed:", e);
      }
      open();
    })();
    return () => {
      alive = false;
    };
  }, [store]);

  switch (gate.kind) {
    case "checking-mode":
    case "embedding-check":
      return <div className="fl-blank" data-testid="gate-blank" />;
    case "degraded":
      return <RecoveryScreen reason={gate.reason} canResetDatabase={gate.canResetDatabase} />;
    case "embedding-download":
      return (
        <div className="fl-fullscreen-notice" data-testid="embedding-download">
          <div className="fl-spinner" aria-hidden="true" />
          <h2>Downloading Embedding Model...</h2>
          <p className="fl-muted">This only happens once</p>
        </div>
      );
    case "ready":
      return <>{children}</>;
  }
}
