// The chat page's own records; the program's records come from the shared types.

import type { ChangeSet } from "@/lib/types";

export type { AgentEvent, ChangeSet, HistoryItem, Operation, OpStatus, SetState } from "@/lib/types";

/** One read-back check as the bridge reports it; other keys are ignored. */
export interface Check {
  item?: unknown;
  ok?: unknown;
  actual?: unknown;
  expected?: unknown;
  note?: unknown;
}

export type TranscriptItem =
  | { kind: "user"; text: string; images: string[] }
  | { kind: "assistant"; text: string; streaming?: true }
  | { kind: "tool"; callId: string; label: string; status: "running" | "ok" | "error"; error?: string }
  | { kind: "change_set"; changeSet: ChangeSet }
  | { kind: "error"; text: string };
