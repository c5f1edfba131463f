// Every key the page keeps in the web view's local storage, and the access
// that never throws (storage can be switched off or full).

export const THEME_KEY = "theme";
export const DEBUG_KEY_KEY = "quorin-desk.debug-key";
export const DOCS_POSITION_KEY = "docs.position";
/** The layout id of the window's panel group; the panel library prefixes it. */
export const APP_LAYOUT_ID = "quorin-desk:app-layout";
/** The key under which the panel library stores that layout. */
export const APP_LAYOUT_KEY = `react-resizable-panels:${APP_LAYOUT_ID}`;

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Stores `value`, or removes the key for null; false when storage refused. */
export function writeStorage(key: string, value: string | null): boolean {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
