import { describe, expect, it } from "vitest";
import { isLongRunning } from "@/components/changeset/operation";
import { applyEvent, applyingOperation, historyToItems, upsertChangeSet } from "./transcript";
import type { AgentEvent, ChangeSet, TranscriptItem } from "./types";

function set(id: string, state: ChangeSet["state"] = "pending", statuses: ChangeSet["operations"][number]["status"][] = ["proposed"]): ChangeSet {
  return {
    id,
    conversation_id: "c1",
    project: "P",
    state,
    operations: statuses.map((status, index) => ({
      index,
      summary: `op ${index}`,
      warnings: [],
      reversible: true,
      preview: { long_running: index === 1 },
      status,
    })),
    created_at: 0,
    after_message: 1,
  };
}

const run = (events: Array<AgentEvent | { type: string }>, start: TranscriptItem[] = []) => events.reduce(applyEvent, start);

describe("applyEvent", () => {
  const cases: Array<[string, Array<AgentEvent | { type: string }>, TranscriptItem[]]> = [
    [
      "deltas extend one streaming answer",
      [{ type: "started" }, { type: "delta", content: "Hel" }, { type: "delta", content: "lo" }],
      [{ kind: "assistant", text: "Hello", streaming: true }],
    ],
    [
      "delta after tool_started starts a new answer below the tool line",
      [
        { type: "delta", content: "Let me look." },
        { type: "tool_started", call_id: "a", name: "get_units", arguments: {} },
        { type: "tool_finished", call_id: "a", name: "get_units", ok: true },
        { type: "delta", content: "SI." },
      ],
      [
        { kind: "assistant", text: "Let me look." },
        { kind: "tool", callId: "a", label: "Reading display units", status: "ok" },
        { kind: "assistant", text: "SI.", streaming: true },
      ],
    ],
    [
      "message without delta appends a final answer, also an empty one",
      [{ type: "message", content: "" }],
      [{ kind: "assistant", text: "" }],
    ],
    [
      "message replaces the streaming tail",
      [{ type: "delta", content: "Hi" }, { type: "message", content: "Hi there" }, { type: "done" }],
      [{ kind: "assistant", text: "Hi there" }],
    ],
    [
      "error after a partial stream keeps the text and adds the error line",
      [{ type: "delta", content: "Partial" }, { type: "error", message: "The AI service stream broke off" }],
      [
        { kind: "assistant", text: "Partial", streaming: true },
        { kind: "error", text: "The AI service stream broke off" },
      ],
    ],
    [
      "tool_finished with an error",
      [
        { type: "tool_started", call_id: "x", name: "read_feature", arguments: { name: "Fan" } },
        { type: "tool_finished", call_id: "x", name: "read_feature", ok: false, error: "No such feature" },
      ],
      [{ kind: "tool", callId: "x", label: "Reading feature “Fan”", status: "error", error: "No such feature" }],
    ],
    [
      "a repeated id finishes the newest running line, never an older one",
      [
        { type: "tool_started", call_id: "r", name: "get_units", arguments: {} },
        { type: "tool_finished", call_id: "r", name: "get_units", ok: false, error: "first" },
        { type: "tool_started", call_id: "r", name: "get_units", arguments: {} },
        { type: "tool_finished", call_id: "r", name: "get_units", ok: true },
      ],
      [
        { kind: "tool", callId: "r", label: "Reading display units", status: "error", error: "first" },
        { kind: "tool", callId: "r", label: "Reading display units", status: "ok" },
      ],
    ],
    ["unknown and bookkeeping events change nothing", [{ type: "started" }, { type: "done" }, { type: "mystery" }], []],
    [
      "a stopped turn's done closes its answer; the next turn's text starts a new one",
      [
        { type: "started" },
        { type: "delta", content: "Partly" },
        { type: "done" },
        { type: "change_set", change_set: set("cs-1", "applied", ["verified"]) },
        { type: "started" },
        { type: "delta", content: "Applied." },
      ],
      [
        { kind: "assistant", text: "Partly" },
        { kind: "change_set", changeSet: set("cs-1", "applied", ["verified"]) },
        { kind: "assistant", text: "Applied.", streaming: true },
      ],
    ],
    [
      "done after a stop with no card between still keeps two answers apart",
      [{ type: "delta", content: "Stopped here" }, { type: "done" }, { type: "delta", content: "Report" }, { type: "done" }],
      [
        { kind: "assistant", text: "Stopped here" },
        { kind: "assistant", text: "Report" },
      ],
    ],
  ];
  it.each(cases)("%s", (_name, events, expected) => expect(run(events)).toEqual(expected));

  it("two change_set events with one id leave one card updated in place; an undo adds a card", () => {
    let items = run([
      { type: "change_set", change_set: set("cs-1") },
      { type: "message", content: "Proposed." },
      { type: "change_set", change_set: set("cs-1", "applied", ["verified"]) },
    ]);
    expect(items).toHaveLength(2);
    expect(items[0]).toEqual({ kind: "change_set", changeSet: set("cs-1", "applied", ["verified"]) });
    items = upsertChangeSet(items, set("cs-2"));
    expect(items.map((i) => i.kind)).toEqual(["change_set", "assistant", "change_set"]);
  });
});

describe("history", () => {
  it("takes stored items item for item", () => {
    const items = historyToItems([
      { kind: "user", text: "hi", images: ["data:image/png;base64,AA=="] },
      { kind: "tool", call_id: "c", name: "search_docs", arguments: { query: "mesh" }, ok: false },
      { kind: "assistant", text: "done" },
      { kind: "change_set", change_set: set("cs-9") },
    ]);
    expect(items).toEqual([
      { kind: "user", text: "hi", images: ["data:image/png;base64,AA=="] },
      { kind: "tool", callId: "c", label: "Searching the QUORIN documentation for “mesh”", status: "error" },
      { kind: "assistant", text: "done" },
      { kind: "change_set", changeSet: set("cs-9") },
    ]);
  });
});

describe("applying operation", () => {
  it("is the first applying operation in transcript order, only while an apply runs", () => {
    const items: TranscriptItem[] = [
      { kind: "change_set", changeSet: set("a", "applied", ["verified"]) },
      { kind: "change_set", changeSet: set("b", "applying", ["verified", "applying"]) },
    ];
    const op = applyingOperation(items, true);
    expect(op?.index).toBe(1);
    expect(isLongRunning(op)).toBe(true);
    expect(applyingOperation(items, false)).toBeUndefined();
    expect(isLongRunning(undefined)).toBe(false);
  });
});
