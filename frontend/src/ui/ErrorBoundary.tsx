import { Component, type ErrorInfo, type ReactNode } from "react";

/** Keeps a failing region from taking the window down. */
export class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("Uncaught error:", error, info);
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="fl-error-boundary" role="alert">
        <h2>Something went wrong</h2>
        <p>{this.state.error.message || "An unexpected error occurred."}</p>
        <button type="button" className="fl-button fl-button-primary" onClick={() => window.location.reload()}>
          Reload Application
        </button>
      </div>
    );
  }
}
