// The Docs page's own texts.

export const TEXTS = {
  hide: "Hide contents",
  show: "Show contents",
  searchPlaceholder: "Search the manuals",
  clearSearch: "Clear search",
  loading: "Loading…",
  onThisPage: "On this page",
  unavailable: "The QUORIN manuals are not available.",
  chapterFailed: "Could not load this chapter.",
  tryAgain: "Try again",
} as const;
