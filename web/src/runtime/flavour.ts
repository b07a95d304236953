// The interface flavour chosen when the pages are built: "public" (what ships)
// or "internal" (the team's own build). A few diagnostic features exist only
// in the internal flavour.
export type Flavour = "public" | "internal";

declare const __DOVIZE_FLAVOUR__: Flavour;

export const FLAVOUR: Flavour = __DOVIZE_FLAVOUR__;

export interface Features {
  // The knowledge page's write-history controls.
  memoryLearningHistory: boolean;
  // The retry button and run trace in an episode opened from the write history.
  agentTraceViewer: boolean;
  // The evidence and confidence badges of written memory cards.
  screenshotEvidenceDebugLabels: boolean;
}

export function featuresOf(flavour: Flavour): Features {
  const internal = flavour === "internal";
  return { memoryLearningHistory: internal, agentTraceViewer: internal, screenshotEvidenceDebugLabels: internal };
}

export const FEATURES: Features = featuresOf(FLAVOUR);
