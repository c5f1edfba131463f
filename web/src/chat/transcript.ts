// The transcript of one conversation as a pure function of the events that
// reach it. Every event is applied to the items as they are at that moment,
// so the events of a send and of an apply interleave without losing updates.

import { toolLabel } from "./toolLabel";
import type { AgentEvent, ChangeSet, HistoryItem, TranscriptItem } from "./types";

function isStreamingTail(items: readonly TranscriptItem[]): boolean {
  const last = items[items.length - 1];
  return last !== undefined && last.kind === "assistant" && last.streaming === true;
}

/** The streaming tail, if any, becomes a finished answer with the text it has. */
function closeTail(items: readonly TranscriptItem[]): TranscriptItem[] {
  if (!isStreamingTail(items)) return items.slice();
  const tail = items[items.length - 1] as Extract<TranscriptItem, { kind: "assistant" }>;
  return [...items.slice(0, -1), { kind: "assistant", text: tail.text }];
}

/** The first card of the set is replaced in place; a new set is appended. */
export function upsertChangeSet(items: readonly TranscriptItem[], set: ChangeSet): TranscriptItem[] {
  const at = items.findIndex((it) => it.kind === "change_set" && it.changeSet.id === set.id);
  const card: TranscriptItem = { kind: "change_set", changeSet: set };
  if (at < 0) return [...items, card];
  const next = items.slice();
  next[at] = card;
  return next;
}

export function applyEvent(items: readonly TranscriptItem[], event: AgentEvent | { type: string }): TranscriptItem[] {
  const ev = event as { type: string };
  switch (ev.type) {
    case "delta": {
      const content = String((ev as { content?: unknown }).content ?? "");
      if (isStreamingTail(items)) {
        const tail = items[items.length - 1] as Extract<TranscriptItem, { kind: "assistant" }>;
        return [...items.slice(0, -1), { kind: "assistant", text: tail.text + content, streaming: true }];
      }
      return [...items, { kind: "assistant", text: content, streaming: true }];
    }
    case "tool_started": {
      const e = ev as { call_id?: unknown; name?: unknown; arguments?: unknown };
      const next = closeTail(items);
      next.push({
        kind: "tool",
        callId: String(e.call_id ?? ""),
        label: toolLabel(String(e.name ?? ""), e.arguments),
        status: "running",
      });
      return next;
    }
    case "tool_finished": {
      const e = ev as { call_id?: unknown; ok?: unknown; error?: unknown };
      const callId = String(e.call_id ?? "");
      // A repeated id never rewrites older lines: the most recent line of
      // that id that still runs, else the most recent line of that id.
      let at = -1;
      for (let i = items.length - 1; i >= 0; i--) {
        const it = items[i];
        if (it.kind !== "tool" || it.callId !== callId) continue;
        if (it.status === "running") {
          at = i;
          break;
        }
        if (at < 0) at = i;
      }
      if (at < 0) return items.slice();
      const next = items.slice();
      const old = next[at] as Extract<TranscriptItem, { kind: "tool" }>;
      const done: Extract<TranscriptItem, { kind: "tool" }> = {
        kind: "tool",
        callId: old.callId,
        label: old.label,
        status: e.ok === true ? "ok" : "error",
      };
      if (typeof e.error === "string") done.error = e.error;
      next[at] = done;
      return next;
    }
    case "message": {
      const content = String((ev as { content?: unknown }).content ?? "");
      const final: TranscriptItem = { kind: "assistant", text: content };
      if (isStreamingTail(items)) return [...items.slice(0, -1), final];
      return [...items, final];
    }
    case "change_set": {
      const set = (ev as { change_set?: ChangeSet }).change_set;
      return set ? upsertChangeSet(items, set) : items.slice();
    }
    case "error":
      return [...items, { kind: "error", text: String((ev as { message?: unknown }).message ?? "") }];
    case "done":
      // The turn is over. A stopped turn ends with "done" alone, and its
      // partial answer must not take the next turn's words (the report of an
      // apply, a queued message) as if they were its own.
      return isStreamingTail(items) ? closeTail(items) : (items as TranscriptItem[]);
    default:
      return items as TranscriptItem[];
  }
}

/** A stored conversation as transcript items, item for item. */
export function historyToItems(history: readonly HistoryItem[]): TranscriptItem[] {
  const out: TranscriptItem[] = [];
  for (const h of history) {
    switch (h.kind) {
      case "user":
        out.push({ kind: "user", text: h.text, images: h.images ?? [] });
        break;
      case "assistant":
        out.push({ kind: "assistant", text: h.text });
        break;
      case "tool":
        out.push({ kind: "tool", callId: h.call_id, label: toolLabel(h.name, h.arguments), status: h.ok ? "ok" : "error" });
        break;
      case "change_set":
        out.push({ kind: "change_set", changeSet: h.change_set });
        break;
    }
  }
  return out;
}

/** The first operation being applied, in transcript order; only while an apply runs. */
export function applyingOperation(items: readonly TranscriptItem[], applyRuns: boolean) {
  if (!applyRuns) return undefined;
  for (const it of items) {
    if (it.kind !== "change_set") continue;
    for (const op of it.changeSet.operations) if (op.status === "applying") return op;
  }
  return undefined;
}

export function streamingTail(items: readonly TranscriptItem[]): boolean {
  return isStreamingTail(items);
}
