// The records the chat page reads: agent events as the program sends them on
// a chat or apply channel, and change sets in their stored JSON form.

export type OpStatus =
  | "proposed"
  | "applying"
  | "verified"
  | "mismatch"
  | "unverifiable"
  | "failed"
  | "skipped"
  | "rejected";

export type SetState = "pending" | "applying" | "applied" | "rejected";

export interface Check {
  item?: unknown;
  ok?: unknown;
  actual?: unknown;
  expected?: unknown;
  note?: unknown;
}

export interface Operation {
  index: number;
  summary: string;
  warnings: string[];
  reversible: boolean;
  preview: Record<string, unknown> | null;
  status: OpStatus;
  checks?: Check[] | null;
  feature?: unknown;
  undo?: unknown;
  error?: string | null;
  result?: unknown;
}

export interface ChangeSet {
  id: string;
  conversation_id: string;
  project: string | null;
  state: SetState;
  operations: Operation[];
  created_at: number;
  after_message: number;
}

export type AgentEvent =
  | { type: "started" }
  | { type: "done" }
  | { type: "delta"; content: string }
  | { type: "message"; content: string }
  | { type: "tool_started"; call_id: string; name: string; arguments?: unknown }
  | { type: "tool_finished"; call_id: string; name: string; ok: boolean; error?: string }
  | { type: "change_set"; change_set: ChangeSet }
  | { type: "error"; message: string }
  | { type: string; [key: string]: unknown };

/** One stored item of session_history. */
export type HistoryItem =
  | { kind: "user"; text: string; images?: string[] }
  | { kind: "assistant"; text: string }
  | { kind: "tool"; call_id: string; name: string; arguments?: unknown; ok: boolean }
  | { kind: "change_set"; change_set: ChangeSet };

export type TranscriptItem =
  | { kind: "user"; text: string; images: string[] }
  | { kind: "assistant"; text: string; streaming?: true }
  | { kind: "tool"; callId: string; label: string; status: "running" | "ok" | "error"; error?: string }
  | { kind: "change_set"; changeSet: ChangeSet }
  | { kind: "error"; text: string };
