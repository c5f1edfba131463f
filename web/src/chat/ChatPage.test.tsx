// @vitest-environment happy-dom
import { act, configure, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import { mockShell, type MockContext, type ShellMock } from "@/shell/mock";
import { APPLY_ALL, REJECT, UNDO } from "@/components/changeset/ChangeSetCard";
import {
  APPLYING, CALCULATING, ChatPage, GREETING, PLACEHOLDER_CALCULATING, STOP_CALCULATION, THINKING,
} from "./ChatPage";
import { op, set } from "@/components/changeset/testSets";
import { TOO_MANY_IMAGES } from "./images";
import type { AgentEvent } from "./types";

let shell: ShellMock;

// Each case draws the whole chat page and loads the renderer's code.
vi.setConfig({ testTimeout: 30_000 });
// Stored answers show once the renderer's code has loaded.
beforeAll(() => configure({ asyncUtilTimeout: 15_000 }));
afterEach(() => {
  shell?.restore();
  shell = undefined!;
  vi.restoreAllMocks();
});

/** A command whose events and settling the test drives. */
function controlled() {
  let ctx!: MockContext;
  let channel: unknown;
  let settle!: (v: unknown) => void;
  let fail!: (e: unknown) => void;
  const handler = (args: Record<string, unknown>, c: MockContext) => {
    ctx = c;
    channel = args.onEvent;
    return new Promise((resolve, reject) => {
      settle = resolve;
      fail = reject;
    });
  };
  return {
    handler,
    // Text is applied once per frame: wait for it.
    emit: (...events: AgentEvent[]) =>
      act(async () => {
        events.forEach((e) => ctx.send(channel, e));
        await new Promise((r) => setTimeout(r, 150));
      }),
    settle: () => act(async () => settle(null)),
    fail: (e: unknown) => act(async () => fail(e)),
  };
}

function show(handlers: Parameters<typeof mockShell>[0] = {}) {
  shell = mockShell({ session_history: () => [], chat_cancel: () => null, ...handlers });
  const onTurnFinished = vi.fn();
  const onNewChat = vi.fn();
  render(
    <TooltipProvider>
      <ChatPage conversationId="conv-1" onNewChat={onNewChat} onTurnFinished={onTurnFinished} />
    </TooltipProvider>,
  );
  return { onTurnFinished, onNewChat };
}

const box = () => screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
const button = (name: string) => screen.queryByRole("button", { name });

describe("ChatPage", () => {
  it("shows a stored conversation item for item, and the greeting for a new one", async () => {
    // Stored answers render as markdown once they come near the view.
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(private readonly seen: (e: { isIntersecting: boolean }[]) => void) {}
        observe() {
          this.seen([{ isIntersecting: true }]);
        }
        disconnect() {}
      },
    );
    show({
      session_history: () => [
        { kind: "user", text: "What is in it?", images: [] },
        { kind: "tool", call_id: "c1", name: "read_feature", arguments: { name: "Fan" }, ok: false },
        { kind: "assistant", text: "A **fan**." },
        { kind: "change_set", change_set: set({ state: "applied" }) },
      ],
    });
    expect(screen.getByText(GREETING)).toBeInTheDocument();
    expect(await screen.findByText("What is in it?")).toBeInTheDocument();
    expect(screen.queryByText(GREETING)).toBeNull();
    expect(screen.getByText("Reading feature “Fan”")).toBeInTheDocument();
    expect((await screen.findByText("fan")).tagName).toBe("STRONG");
    expect(screen.getByRole("region", { name: "Change set" })).toBeInTheDocument();
    expect(shell.calls[0]).toEqual({ cmd: "session_history", args: { conversationId: "conv-1" } });
    vi.unstubAllGlobals();
  });

  it("streams a turn: bubble, Thinking, text, tool line, final answer, change-set card", async () => {
    const turn = controlled();
    const { onTurnFinished } = show({ chat_send: turn.handler });
    await userEvent.type(box(), "  Set the fan  {Enter}");
    expect(box().value).toBe("");
    expect(screen.getByText("Set the fan")).toBeInTheDocument();
    expect(shell.calls.find((c) => c.cmd === "chat_send")!.args).toMatchObject({ conversationId: "conv-1", text: "Set the fan", images: [] });
    expect(screen.getByText(THINKING)).toBeInTheDocument();
    expect(button("Stop")).toBeInTheDocument();
    expect(button("Send")).toBeNull();

    await turn.emit({ type: "started" }, { type: "delta", content: "Let me " }, { type: "delta", content: "check." });
    expect(screen.getByText("Let me check.")).toBeInTheDocument();
    expect(screen.queryByText(THINKING)).toBeNull();
    await turn.emit({ type: "tool_started", call_id: "t1", name: "list_components", arguments: {} });
    expect(screen.getByText("Reading the component tree")).toBeInTheDocument();
    expect(screen.getByText(THINKING)).toBeInTheDocument();
    await turn.emit(
      { type: "tool_finished", call_id: "t1", name: "list_components", ok: true },
      { type: "delta", content: "Done" },
      { type: "message", content: "Done: one change." },
      { type: "change_set", change_set: set() },
    );
    expect(screen.getByText("Let me check.")).toBeInTheDocument();
    expect(screen.getByText("Done: one change.")).toBeInTheDocument();
    expect(button(APPLY_ALL)).toBeDisabled();
    expect(onTurnFinished).not.toHaveBeenCalled();
    await turn.settle();
    expect(onTurnFinished).toHaveBeenCalledTimes(1);
    expect(button(APPLY_ALL)).toBeEnabled();
    expect(button("Send")).toBeDisabled();
  });

  it("keeps the text on Enter during a send, stops on Stop, and keeps a partial answer", async () => {
    const turn = controlled();
    show({ chat_send: turn.handler });
    await userEvent.type(box(), "first{Enter}");
    await turn.emit({ type: "delta", content: "Partial answer" });
    await userEvent.type(box(), "second{Enter}");
    expect(box().value).toBe("second");
    await userEvent.click(button("Stop")!);
    expect(shell.calls.find((c) => c.cmd === "chat_cancel")!.args).toEqual({ conversationId: "conv-1" });
    await turn.emit({ type: "done" });
    await turn.settle();
    expect(screen.getByText("Partial answer")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Send")).toBeEnabled();
  });

  it("a stopped answer stays as it was when Apply all on an earlier card reports in a new one", async () => {
    const turn = controlled();
    const apply = controlled();
    const pending = set({ operations: [op(0)] });
    show({
      session_history: () => [{ kind: "change_set", change_set: pending }],
      chat_send: turn.handler,
      changeset_apply: apply.handler,
    });
    await screen.findByRole("button", { name: APPLY_ALL });
    await userEvent.type(box(), "first{Enter}");
    await turn.emit({ type: "started" }, { type: "delta", content: "Partial answer" });
    await userEvent.click(button("Stop")!);
    await turn.emit({ type: "done" });
    await turn.settle();
    await userEvent.click(button(APPLY_ALL)!);
    const applied = { ...pending, state: "applied" as const, operations: [op(0, { status: "verified" })] };
    await apply.emit({ type: "change_set", change_set: applied }, { type: "started" }, { type: "delta", content: "Report" });
    expect(screen.getByText("Partial answer")).toBeInTheDocument();
    expect(screen.getByText("Report")).toBeInTheDocument();
    await apply.emit({ type: "message", content: "Report: verified." }, { type: "done" });
    await apply.settle();
    expect(screen.getByText("Partial answer")).toBeInTheDocument();
    expect(screen.getByText("Report: verified.")).toBeInTheDocument();
  });

  it("adds an error line below a partly streamed answer, and one for a refused send", async () => {
    const turn = controlled();
    show({ chat_send: turn.handler });
    await userEvent.type(box(), "q{Enter}");
    await turn.emit({ type: "delta", content: "Half" }, { type: "error", message: "The AI service timed out." });
    await turn.settle();
    expect(screen.getByText("Half")).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("The AI service timed out.");

    shell.handle("chat_send", () => {
      throw "Attach at most 4 images per message.";
    });
    await userEvent.type(box(), "again{Enter}");
    expect(await screen.findByText("again")).toBeInTheDocument();
    expect(screen.getAllByRole("alert")[1]).toHaveTextContent("Attach at most 4 images per message.");
  });

  it("applies a set through its events, shows progress, then undoes it as a new card", async () => {
    const apply = controlled();
    const pending = set({ operations: [op(0), op(1)] });
    show({
      session_history: () => [{ kind: "change_set", change_set: pending }],
      changeset_apply: apply.handler,
      changeset_undo: () => set({ id: "cs-2" }),
    });
    await userEvent.click(await screen.findByRole("button", { name: APPLY_ALL }));
    expect(shell.calls.find((c) => c.cmd === "changeset_apply")!.args).toMatchObject({ changeSetId: "cs-1" });
    expect(screen.getByText(THINKING)).toBeInTheDocument();
    expect(button(APPLY_ALL)).toBeDisabled();
    await apply.emit({ type: "change_set", change_set: { ...pending, state: "applying", operations: [op(0, { status: "applying" }), op(1)] } });
    expect(screen.getByText(APPLYING)).toBeInTheDocument();
    expect(screen.queryByText(THINKING)).toBeNull();
    const applied = { ...pending, state: "applied" as const, operations: [op(0, { status: "verified", undo: 1 }), op(1, { status: "verified" })] };
    await apply.emit({ type: "change_set", change_set: applied }, { type: "message", content: "Both verified." });
    await apply.settle();
    expect(screen.getAllByRole("region", { name: "Change set" })).toHaveLength(1);
    expect(screen.getAllByText("Verified")).toHaveLength(2);
    await userEvent.click(button(UNDO)!);
    const cards = await screen.findAllByRole("region", { name: "Change set" });
    expect(cards).toHaveLength(2);
    expect(within(cards[1]).getByText("Awaiting review")).toBeInTheDocument();
    expect(screen.getByText("Both verified.")).toBeInTheDocument();
  });

  it("reports a failed reject as an error line and keeps the card", async () => {
    show({
      session_history: () => [{ kind: "change_set", change_set: set() }],
      changeset_reject: () => {
        throw { code: "state", message: "The change set is no longer pending.", hint: "reload" };
      },
    });
    await userEvent.click(await screen.findByRole("button", { name: REJECT }));
    expect(await screen.findByRole("alert")).toHaveTextContent(/^The change set is no longer pending\.$/);
    expect(screen.getByText("Awaiting review")).toBeInTheDocument();
  });

  it("shows the calculation banner while a long-running operation applies, and stops it", async () => {
    const apply = controlled();
    const longOp = op(0, { preview: { long_running: true } });
    const other = set({ id: "cs-9" });
    show({
      session_history: () => [
        { kind: "change_set", change_set: set({ operations: [longOp] }) },
        { kind: "change_set", change_set: other },
      ],
      changeset_apply: apply.handler,
      solver_stop: () => new Promise(() => {}),
    });
    const [first] = await screen.findAllByRole("button", { name: APPLY_ALL });
    await userEvent.click(first);
    await apply.emit({ type: "change_set", change_set: set({ state: "applying", operations: [{ ...longOp, status: "applying" }] }) });
    expect(screen.getByText(CALCULATING.trim(), { exact: false })).toHaveTextContent(`${CALCULATING}0:00`);
    expect(screen.getByText("Running · 0:00")).toBeInTheDocument();
    expect(box()).toHaveAttribute("placeholder", PLACEHOLDER_CALCULATING);
    expect(button(APPLY_ALL)).toBeEnabled();
    await userEvent.click(button(STOP_CALCULATION)!);
    expect(shell.calls.find((c) => c.cmd === "solver_stop")!.args).toEqual({ save: true });
    expect(button("Stopping…")).toBeDisabled();
    await apply.emit({ type: "change_set", change_set: set({ state: "applied", operations: [{ ...longOp, status: "verified" }] }) });
    expect(screen.queryByText(CALCULATING.trim(), { exact: false })).toBeNull();
  });

  it("attaches at most four images and complains about the rest", async () => {
    vi.stubGlobal("createImageBitmap", async () => ({ width: 10, height: 10, close() {} }));
    HTMLCanvasElement.prototype.getContext = (() => ({ drawImage() {} })) as never;
    HTMLCanvasElement.prototype.toDataURL = () => "data:image/png;base64,AAAA";
    const turn = controlled();
    show({ chat_send: turn.handler });
    const files = Array.from({ length: 6 }, (_, i) => new File(["x"], `s${i}.png`, { type: "image/png" }));
    await userEvent.upload(screen.getByTestId("image-picker"), [...files, new File(["t"], "n.txt", { type: "text/plain" })]);
    expect(await screen.findAllByRole("img", { name: "Image to send" })).toHaveLength(4);
    expect(screen.getByRole("alert")).toHaveTextContent(TOO_MANY_IMAGES);
    expect(button("Attach image")).toBeDisabled();
    await userEvent.click(screen.getAllByRole("button", { name: "Remove image" })[0]);
    expect(screen.getAllByRole("img", { name: "Image to send" })).toHaveLength(3);
    await userEvent.click(button("Send")!);
    expect(shell.calls.find((c) => c.cmd === "chat_send")!.args).toMatchObject({ text: "", images: Array(3).fill("data:image/png;base64,AAAA") });
    expect(screen.getAllByRole("img", { name: "Attached image" })).toHaveLength(3);
    vi.unstubAllGlobals();
  });

  it("appends a transcription to the typed text after a space", async () => {
    const track = { stop: vi.fn() };
    const node = { connect: vi.fn(), disconnect: vi.fn(), onaudioprocess: null as null | ((e: unknown) => void) };
    class FakeContext {
      sampleRate = 16000;
      state = "running";
      destination = {};
      createMediaStreamSource = () => ({ connect: vi.fn(), disconnect: vi.fn() });
      createScriptProcessor = () => node;
      close = async () => {
        this.state = "closed";
      };
    }
    vi.stubGlobal("AudioContext", FakeContext);
    Object.defineProperty(navigator, "mediaDevices", {
      configurable: true,
      value: { getUserMedia: async () => ({ getTracks: () => [track] }) },
    });
    show({ voice_transcribe: () => "and the lid" });
    await userEvent.type(box(), "Set the fan   ");
    await userEvent.click(button("Online voice recognition")!);
    act(() => node.onaudioprocess!({ inputBuffer: { getChannelData: () => new Float32Array([0.5, -1]) } }));
    await userEvent.click(await screen.findByRole("button", { name: "Stop recording" }));
    await vi.waitFor(() => expect(box().value).toBe("Set the fan and the lid"));
    const wav = shell.calls.find((c) => c.cmd === "voice_transcribe")!.bytes!;
    expect(wav.length).toBe(44 + 4);
    expect(track.stop).toHaveBeenCalled();
    vi.unstubAllGlobals();
  });

  it("names the privacy settings when the microphone is refused", async () => {
    Object.defineProperty(navigator, "mediaDevices", {
      configurable: true,
      value: { getUserMedia: async () => Promise.reject(Object.assign(new Error("no"), { name: "NotAllowedError" })) },
    });
    show();
    await userEvent.click(button("Online voice recognition")!);
    expect(await screen.findByRole("alert")).toHaveTextContent(/Microphone access was denied\. .*privacy settings/);
  });

  it.each([
    [{ available: true }, true],
    [{ available: false }, false],
  ])("offers the system's voice typing only where the program says it exists (%j)", async (answer, offered) => {
    show({ voice_typing: (args) => (args.check === true ? answer : Promise.reject("pressed")) });
    await vi.waitFor(() => expect(shell.calls.some((c) => c.cmd === "voice_typing")).toBe(true));
    expect(shell.calls.find((c) => c.cmd === "voice_typing")!.args).toEqual({ check: true });
    if (offered) expect(await screen.findByRole("button", { name: "Voice input" })).toBeInTheDocument();
    else {
      await act(async () => {});
      expect(button("Voice input")).toBeNull();
    }
    // The recording control is there either way.
    expect(button("Online voice recognition")).not.toBeNull();
  });

  it("keeps a message sent while the stored conversation is still loading", async () => {
    let loaded!: (items: unknown) => void;
    const turn = controlled();
    show({
      session_history: () => new Promise((resolve) => (loaded = resolve)),
      chat_send: turn.handler,
    });
    await userEvent.type(box(), "Sent early{Enter}");
    expect(screen.getByText("Sent early")).toBeInTheDocument();
    await act(async () => loaded([{ kind: "user", text: "Stored question", images: [] }]));
    expect(screen.getByText("Stored question")).toBeInTheDocument();
    expect(screen.getByText("Sent early")).toBeInTheDocument();
    // The stored conversation comes first, the new message after it.
    const stored = screen.getByText("Stored question");
    const sent = screen.getByText("Sent early");
    expect(stored.compareDocumentPosition(sent) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    await turn.settle();
  });
});
