// The program's records as the page receives and sends them: plain JSON,
// field names as the program writes them.

export type BridgeState =
  | { state: "starting" }
  | { state: "detached"; reason?: string | null }
  | { state: "attached"; version?: string | null; document?: string | null; project?: string | null }
  | { state: "busy"; operation?: string | null }
  | { state: "stuck"; operation?: string | null; hint?: string | null }
  | { state: "failed"; message?: string | null };

export type BridgeStateName = BridgeState["state"];

export type OpStatus =
  | "proposed" | "applying" | "verified" | "mismatch"
  | "unverifiable" | "failed" | "skipped" | "rejected";

export type SetState = "pending" | "applying" | "applied" | "rejected";

export interface Operation {
  index: number;
  summary: string;
  warnings: string[];
  reversible: boolean;
  preview: unknown;
  status: OpStatus;
  checks: unknown;
  feature: unknown;
  undo: unknown;
  error: string | null;
  result: unknown;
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
  | { type: "tool_started"; call_id: string; name: string; arguments: unknown }
  | { type: "tool_finished"; call_id: string; name: string; ok: boolean; error?: string | null }
  | { type: "delta"; content: string }
  | { type: "message"; content: string }
  | { type: "change_set"; change_set: ChangeSet }
  | { type: "error"; message: string }
  | { type: "done" };

export interface SessionSummary {
  id: string;
  title: string;
  created_at?: number;
  updated_at?: number;
  change_sets?: number;
}

export type HistoryItem =
  | { kind: "user"; text: string; images: string[] }
  | { kind: "assistant"; text: string }
  | { kind: "tool"; call_id: string; name: string; arguments: unknown; ok: boolean }
  | { kind: "change_set"; change_set: ChangeSet };

export interface AiSettings {
  proxy: string;
  use_proxy: boolean;
}

export interface BridgeSettings {
  progid: string;
  pid: number;
  python: string;
}

export interface Settings {
  ai: AiSettings;
  bridge: BridgeSettings;
}

export interface ConnectionCheck {
  name: string;
  ok: boolean;
  detail: string;
}

export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  upgradeRequired: boolean;
  notes: string;
  publishedAt: string;
  url?: string;
  filename: string;
  size: number;
  sha256: string;
}

/** The answer of bridge_attach that the page reads. */
export interface AttachAnswer {
  document?: string | null;
  active_project?: string | null;
  [key: string]: unknown;
}

export interface Installation {
  progid: string;
  label: string;
}

export interface ChapterEntry {
  file: string;
  title: string;
  [key: string]: unknown;
}

export interface Book {
  id: string;
  title: string;
  version?: string;
  chapters: ChapterEntry[];
  [key: string]: unknown;
}

export interface ManualHit {
  book: string;
  file: string;
  heading_index?: number;
  [key: string]: unknown;
}

export interface ManualSearchResult {
  hits: ManualHit[];
  total: number;
}

/** A bridge error as the page receives it. */
export interface BridgeErrorValue {
  code: string;
  message: string;
  hint?: string;
  data?: unknown;
}
