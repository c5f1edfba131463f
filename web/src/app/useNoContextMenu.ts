import { useEffect } from "react";

/** True inside an input, a textarea or an editable element, where editing needs its menu. */
export function allowsContextMenu(target: EventTarget | null): boolean {
  const el = target as Element | null;
  if (!el || typeof el.closest !== "function") return false;
  return el.closest('input, textarea, [contenteditable="true"]') !== null;
}

/** Keeps the web view's context menu to editable fields. */
export function useNoContextMenu(enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    const handler = (e: MouseEvent) => {
      if (!allowsContextMenu(e.target)) e.preventDefault();
    };
    document.addEventListener("contextmenu", handler);
    return () => document.removeEventListener("contextmenu", handler);
  }, [enabled]);
}
