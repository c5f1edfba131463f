// The current window: its buttons, its maximised flag and its drags.
import { useCallback, useMemo, useState } from "react";
import { currentWindow, isInShell, type ResizeDirection } from "../shell";
import { useLiveEffect } from "./mounted";

/** Runs a window operation inside the shell; a failure only reaches the console. */
export async function runWindowAction(action: () => Promise<unknown>): Promise<void> {
  if (!isInShell()) return;
  try {
    await action();
  } catch (error) {
    console.error("[window] action failed:", error);
  }
}

export interface WindowControls {
  available: boolean;
  maximized: boolean;
  minimize: () => void;
  toggleMaximize: () => void;
  close: () => void;
  startDragging: () => void;
  startResizeDragging: (direction: ResizeDirection) => void;
}

export function useWindowControls(): WindowControls {
  const available = isInShell();
  const [maximized, setMaximized] = useState(false);

  useLiveEffect((live) => {
    if (!available) return;
    const read = () => {
      currentWindow.isMaximized().then(
        (value) => {
          if (live()) setMaximized(value === true);
        },
        () => {},  // a failed read keeps the old value
      );
    };
    read();
    const unlisten = currentWindow.onResized(read);
    return () => {
      unlisten();
    };
  }, [available]);

  const minimize = useCallback(() => void runWindowAction(currentWindow.minimize), []);
  const toggleMaximize = useCallback(() => void runWindowAction(currentWindow.toggleMaximize), []);
  const close = useCallback(() => void runWindowAction(currentWindow.close), []);
  const startDragging = useCallback(() => void runWindowAction(currentWindow.startDragging), []);
  const startResizeDragging = useCallback(
    (direction: ResizeDirection) => void runWindowAction(() => currentWindow.startResizeDragging(direction)),
    [],
  );

  return useMemo(
    () => ({ available, maximized, minimize, toggleMaximize, close, startDragging, startResizeDragging }),
    [available, maximized, minimize, toggleMaximize, close, startDragging, startResizeDragging],
  );
}
