// Small change sets for the page tests.
import type { ChangeSet, Operation } from "@/lib/types";

export function op(index: number, extra: Partial<Operation> = {}): Operation {
  return { index, summary: `Operation ${index + 1}`, warnings: [], reversible: true, preview: {}, status: "proposed", ...extra };
}

export function set(extra: Partial<ChangeSet> = {}): ChangeSet {
  return {
    id: "cs-1", conversation_id: "conv-1", project: "Board", state: "pending",
    operations: [op(0)], created_at: 0, after_message: 2, ...extra,
  };
}
