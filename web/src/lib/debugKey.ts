// The debug key: one value for the whole page, kept in local storage and
// reported to the program, which opens the manuals for the same code.
import { useSyncExternalStore } from "react";
import { DEBUG_CODE_ARCHITECTURE, DEBUG_CODE_BOOKS } from "../config";
import { setDebugKey } from "./commands";
import { DEBUG_KEY_KEY, readStorage, writeStorage } from "./storage";

const subscribers = new Set<() => void>();
let current: string = readStorage(DEBUG_KEY_KEY) ?? "";

/** The stored key exactly as typed, or the empty text. */
export function readDebugKey(): string {
  return current;
}

export interface DebugKeyFlags {
  value: string;
  /** The developer code is entered. */
  unlocked: boolean;
  /** The manuals code is entered. */
  books: boolean;
}

export function debugKeyFlags(value: string): DebugKeyFlags {
  const trimmed = value.trim();
  return {
    value,
    unlocked: trimmed !== "" && trimmed === DEBUG_CODE_ARCHITECTURE,
    books: trimmed !== "" && trimmed === DEBUG_CODE_BOOKS,
  };
}

/** Sends the key to the program; its answer and any failure are ignored. */
export function reportDebugKey(value: string = current): void {
  setDebugKey(value).catch(() => {});
}

/** Stores the key as typed (the empty text removes it), reports it, tells every user. */
export function storeDebugKey(value: string): void {
  writeStorage(DEBUG_KEY_KEY, value === "" ? null : value);
  current = value;
  reportDebugKey(value);
  for (const notify of [...subscribers]) notify();
}

function subscribe(notify: () => void): () => void {
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

let cachedFlags: DebugKeyFlags = debugKeyFlags(current);
function snapshot(): DebugKeyFlags {
  if (cachedFlags.value !== current) cachedFlags = debugKeyFlags(current);
  return cachedFlags;
}

export function useDebugKey(): DebugKeyFlags {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}

/** Re-reads storage; for tests that change storage between cases. */
export function reloadDebugKeyForTests(): void {
  current = readStorage(DEBUG_KEY_KEY) ?? "";
  for (const notify of [...subscribers]) notify();
}
