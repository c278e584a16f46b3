// Generating a clip's AI comments on request (the reader's button, its key
// and the clip menu). A request runs once per clip at a time; its failure
// goes to the AI error dialog.

import { commands } from "../ipc/bridge";
import { createSmallStore } from "../feeds/smallStore";
import { aiErrorType, showAiError } from "./aiError";
import { errorText, readPerspectives, type Perspective } from "./records";

export interface PerspectiveRequests {
  inFlight: number[];
  /** The newest list a request brought, for the reader of that clip. */
  latest: { clipId: number; list: Perspective[]; serial: number } | null;
}

export const perspectiveRequests = createSmallStore<PerspectiveRequests>({ inFlight: [], latest: null });
let serial = 0;

export async function generatePerspectives(clipId: number): Promise<Perspective[] | null> {
  if (perspectiveRequests.get().inFlight.includes(clipId)) return null;
  perspectiveRequests.set((s) => ({ inFlight: [...s.inFlight, clipId] }));
  let list: Perspective[] | null = null;
  let failure: string | null = null;
  try {
    const r = await commands.generateArticlePerspectives(clipId);
    if (r.status === "error") failure = errorText(r.error);
    else list = readPerspectives(r.data);
  } catch (e) {
    failure = errorText(e);
  }
  perspectiveRequests.set((s) => ({
    inFlight: s.inFlight.filter((id) => id !== clipId),
    latest: list ? { clipId, list, serial: ++serial } : s.latest,
  }));
  if (failure !== null) {
    console.error("Perspectives Generation Failed:", failure);
    showAiError({ errorType: aiErrorType(failure), message: failure, operation: "perspectives", clipId, force: true });
  }
  return list;
}

export function resetPerspectiveRequestsForTests(): void {
  perspectiveRequests.set({ inFlight: [], latest: null });
}
