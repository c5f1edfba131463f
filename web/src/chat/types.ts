// The chat page's own records; the program's records come from the shared types.

import type { ChangeSet } from "@/lib/types";

export type { AgentEvent, ChangeSet, HistoryItem, Operation, OpStatus, SetState } from "@/lib/types";

export type TranscriptItem =
  | { kind: "user"; text: string; images: string[] }
  | { kind: "assistant"; text: string; streaming?: true }
  | { kind: "tool"; callId: string; label: string; status: "running" | "ok" | "error"; error?: string }
  | { kind: "change_set"; changeSet: ChangeSet }
  | { kind: "error"; text: string };
