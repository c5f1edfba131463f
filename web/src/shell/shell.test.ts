import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { booksUrl, Channel, currentWindow, getVersion, invoke, isInShell, listen } from "./index";
import { mockShell, type ShellMock } from "./mock";

type Batch = [number | string, unknown][];
const dispatch = (batch: Batch) =>
  (globalThis as unknown as { __qd: { dispatch(b: Batch): void } }).__qd.dispatch(batch);

describe("outside the shell", () => {
  it("reports no shell and refuses commands", async () => {
    expect(isInShell()).toBe(false);
    await expect(invoke("get_settings")).rejects.toBe("Quorin Desk's shell is not available");
  });
});

describe("inside the shell", () => {
  let shell: ShellMock;
  beforeEach(() => {
    shell = mockShell();
  });
  afterEach(() => shell.restore());

  it("sends the name and a JSON object and settles with the answer or the error value", async () => {
    shell.handle("get_settings", () => ({ ai: { use_proxy: false, proxy: "" } }));
    shell.handle("save_settings", () => undefined);
    shell.handle("bridge_attach", () => {
      throw { code: "bridge_exited", message: "gone", hint: null, data: null };
    });
    shell.handle("session_delete", async () => {
      throw "no such conversation";
    });

    await expect(invoke("get_settings")).resolves.toEqual({ ai: { use_proxy: false, proxy: "" } });
    await expect(invoke("save_settings", { settings: { a: 1 } })).resolves.toBeNull();
    await expect(invoke("bridge_attach")).rejects.toEqual({
      code: "bridge_exited", message: "gone", hint: null, data: null,
    });
    await expect(invoke("session_delete", { conversationId: "c1" })).rejects.toBe("no such conversation");
    await expect(invoke("Get_settings")).rejects.toBe("Command Get_settings not found");

    expect(isInShell()).toBe(true);
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      "get_settings", "save_settings", "bridge_attach", "session_delete", "Get_settings",
    ]);
    expect(shell.calls[0].args).toEqual({});
    expect(shell.calls[1].args).toEqual({ settings: { a: 1 } });
    expect(shell.calls[0].bytes).toBeUndefined();
  });

  it("carries only what JSON carries: undefined members vanish, nulls stay", async () => {
    shell.handle("document_open", () => null);
    await invoke("document_open", { path: null, extra: undefined, when: new Date(0) });
    expect(shell.calls[0].args).toEqual({ path: null, when: "1970-01-01T00:00:00.000Z" });
  });

  it("sends raw bytes as a byte body, large and non-ASCII ones intact", async () => {
    const body = new Uint8Array(200_000);
    for (let i = 0; i < body.length; i++) body[i] = (i * 7919) & 0xff;
    shell.handle("voice_transcribe", (_args, _ctx, bytes) => bytes?.length);

    await expect(invoke("voice_transcribe", body)).resolves.toBe(200_000);
    await invoke("voice_transcribe", body.buffer);
    await invoke("voice_transcribe", new Uint8Array(0));

    const same = (x?: Uint8Array) => x !== undefined && Buffer.compare(x, body) === 0;
    expect(same(shell.calls[0].bytes)).toBe(true);
    expect(same(shell.calls[1].bytes)).toBe(true);
    expect(shell.calls[2].bytes).toEqual(new Uint8Array(0));
    expect(shell.calls[0].args).toEqual({});
  });

  it("hands channel events to their handler in order, each channel its own", async () => {
    shell.handle("chat_send", (args, ctx) => {
      for (let i = 0; i < 1000; i++) ctx.send(args.onEvent, { type: "delta", content: String(i) });
      ctx.send(args.onEvent, { type: "done" });
      return null;
    });
    const a: unknown[] = [];
    const b: unknown[] = [];
    const ca = new Channel((m) => a.push(m));
    const cb = new Channel((m) => b.push(m));
    expect(ca.id).not.toBe(cb.id);

    await invoke("chat_send", { conversationId: "c", text: "hi", images: [], onEvent: ca });
    expect(shell.calls[0].args.onEvent).toEqual({ __channel: ca.id });
    expect(a).toHaveLength(1001);
    expect(a[999]).toEqual({ type: "delta", content: "999" });
    expect(a[1000]).toEqual({ type: "done" });
    expect(b).toEqual([]);

    // Interleaved batch: each channel keeps its own order.
    dispatch([[cb.id, 1], [ca.id, "late"], [cb.id, 2], [cb.id, 3]]);
    expect(b).toEqual([1, 2, 3]);
    // The finished call's channel is gone; a stray event is dropped.
    expect(a).toHaveLength(1001);
  });

  it("keeps delivering a batch when one handler throws, and routes global events by name", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const ch = new Channel(() => {
      throw new Error("boom");
    });
    const off = listen("bridge-state", (p) => seen.push(p));
    listen("other", () => seen.push("wrong"));

    dispatch([[ch.id, 1], ["event:bridge-state", { state: "ready" }], [9999, "nobody"], ["bridge-state", "no prefix"]]);
    shell.emit("bridge-state", { state: "failed" });
    off();
    shell.emit("bridge-state", { state: "ignored" });

    expect(seen).toEqual([{ state: "ready" }, { state: "failed" }]);
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });

  it("runs the window operations and the version through the shell's own commands", async () => {
    const sizes: unknown[] = [];
    const off = currentWindow.onResized((s) => sizes.push(s));
    expect(await currentWindow.isMaximized()).toBe(false);
    await currentWindow.toggleMaximize();
    expect(await currentWindow.isMaximized()).toBe(true);
    await currentWindow.minimize();
    await currentWindow.startDragging();
    await currentWindow.startResizeDragging("NorthWest");
    await currentWindow.close();
    off();
    expect(await getVersion()).toBe("0.6.0");

    expect(sizes).toEqual([{ width: 1440, height: 900 }]);
    expect(shell.calls.map((c) => c.cmd)).toEqual([
      "window:is_maximized", "window:toggle_maximize", "window:is_maximized", "window:minimize",
      "window:start_dragging", "window:start_resize_dragging", "window:close", "app:version",
    ]);
    expect(shell.calls[5].args).toEqual({ direction: "NorthWest" });
  });

  it("parses the answer text, keeping the members in the order the program wrote them", async () => {
    const root = globalThis as unknown as { webkit: { messageHandlers: Record<string, unknown> } };
    const text = '{"settings":{"ai":{"use_proxy":false,"proxy":""},"bridge":{"progid":"","python":"","pid":0}}}';
    root.webkit.messageHandlers.qd = { postMessage: async () => `{"ok":${text}}` };
    expect(JSON.stringify(await invoke("get_settings"))).toBe(text);
    root.webkit.messageHandlers.qd = { postMessage: async () => '{"err":{"message":"m","code":"c"}}' };
    const err = await invoke("x").catch((e: unknown) => e);
    expect(JSON.stringify(err)).toBe('{"message":"m","code":"c"}');
  });

  it("treats a malformed or rejected reply as a failure", async () => {
    const root = globalThis as unknown as { webkit: { messageHandlers: Record<string, unknown> } };
    // A structured value, a number, text that is not JSON or not an answer.
    for (const raw of [{ ok: 1 }, 42, "not json", '"ok"', "[1]", "null", '{"result":1}']) {
      root.webkit.messageHandlers.qd = { postMessage: async () => raw };
      await expect(invoke("x")).rejects.toBe("malformed reply from the shell");
    }
    root.webkit.messageHandlers.qd = { postMessage: () => Promise.reject("refused") };
    await expect(invoke("x")).rejects.toBe("refused");
  });
});

describe("books addresses", () => {
  it.each([
    ["guide/figures/a.png", "books://localhost/guide%2Ffigures%2Fa.png"],
    ["guide/a b#1?.png", "books://localhost/guide%2Fa%20b%231%3F.png"],
  ])("booksUrl(%s) = %s", (path, url) => expect(booksUrl(path)).toBe(url));
});
