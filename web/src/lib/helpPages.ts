// The Help documents in menu order; the developer one only with the developer code.
export type HelpPageId = "usage" | "architecture";

export interface HelpPageEntry {
  id: HelpPageId;
  label: string;
  developer: boolean;
}

export const helpPages: readonly HelpPageEntry[] = [
  { id: "usage", label: "Using the app", developer: false },
  { id: "architecture", label: "架构与实现", developer: true },
];

/** The Help documents offered with or without the developer code. */
export function visibleHelpPages(unlocked: boolean): HelpPageEntry[] {
  return helpPages.filter((p) => unlocked || !p.developer);
}
