// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { mockShell, type ShellMock } from "../shell/mock";
import { startAnalytics } from "./analytics";
import { changesetApply, chatSend, documentClose, documentOpen } from "./commands";
import type { AgentEvent } from "./types";

type Layer = { event?: string; images?: number }[];
const layer = () => (window as unknown as { dataLayer: Layer }).dataLayer;

describe("command wrappers", () => {
  let shell: ShellMock;
  // The moment each command reached the program, measured in usage events.
  let eventsAtCall: number[];
  beforeEach(() => {
    startAnalytics();
    eventsAtCall = [];
    shell = mockShell();
  });
  afterEach(() => shell.restore());

  it("chat_send sends the usage event first and hands over the turn's events in order", async () => {
    shell.handle("chat_send", (args, ctx) => {
      eventsAtCall.push(layer().length);
      for (const e of [{ type: "started" }, { type: "delta", content: "Hi" }, { type: "done" }]) ctx.send(args.onEvent, e);
      return null;
    });
    const got: AgentEvent[] = [];
    const before = layer().length;
    await chatSend("c-1", "hello", [], (e) => got.push(e));
    expect(layer()[before]).toEqual({ event: "chat_message_sent", images: 0 });
    expect(eventsAtCall).toEqual([before + 1]);
    const call = shell.calls.find((c) => c.cmd === "chat_send")!;
    expect(call.args).toEqual({ conversationId: "c-1", text: "hello", images: [], onEvent: { __channel: expect.any(Number) } });
    expect(got.map((e) => e.type)).toEqual(["started", "delta", "done"]);
  });

  it("chat_send counts the attached images", async () => {
    shell.handle("chat_send", () => null);
    await chatSend("c-1", "look", ["data:image/png;base64,AA==", "data:image/png;base64,AB=="], () => {});
    expect(layer().at(-1)).toEqual({ event: "chat_message_sent", images: 2 });
  });

  it("changeset_apply sends change_set_applied even when the apply then fails", async () => {
    shell.handle("changeset_apply", () => {
      eventsAtCall.push(layer().length);
      throw "Change set cs-1 is not pending.";
    });
    const before = layer().length;
    await expect(changesetApply("cs-1", () => {})).rejects.toBe("Change set cs-1 is not pending.");
    expect(layer()[before]).toEqual({ event: "change_set_applied" });
    expect(eventsAtCall).toEqual([before + 1]);
    expect(shell.calls.at(-1)!.args).toEqual({ changeSetId: "cs-1", onEvent: { __channel: expect.any(Number) } });
  });

  it("document commands send the arguments the program expects", async () => {
    shell.handle("document_open", () => null);
    shell.handle("document_close", () => null);
    await documentOpen();
    await documentClose();
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["document_open", { path: null }],
      ["document_close", { save: false }],
    ]);
  });
});
