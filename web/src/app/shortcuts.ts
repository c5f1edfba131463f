// The page's own keys. Meta counts as Ctrl; Alt or Shift make it another key.
export type ShortcutAction = "new-chat" | "toggle-sidebar";

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function shortcutFor(e: KeyPress): ShortcutAction | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return null;
  const key = e.key.toLowerCase();
  if (key === "n") return "new-chat";
  if (key === "b") return "toggle-sidebar";
  return null;
}

/** Calls `action` for presses of the given shortcut, suppressing the key's default. */
export function onShortcut(which: ShortcutAction, action: () => void): () => void {
  const handler = (e: KeyboardEvent) => {
    if (shortcutFor(e) !== which) return;
    e.preventDefault();
    action();
  };
  window.addEventListener("keydown", handler);
  return () => window.removeEventListener("keydown", handler);
}
