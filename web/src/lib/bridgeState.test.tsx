// @vitest-environment happy-dom
import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { mockShell, type ShellMock } from "../shell/mock";
import { useBridgeState } from "./bridgeState";
import type { BridgeState } from "./types";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe("useBridgeState", () => {
  let shell: ShellMock;
  afterEach(() => {
    shell?.restore();
    shell = undefined!;
  });

  it("starts as starting, takes the status answer, then follows events", async () => {
    shell = mockShell({ bridge_status: () => ({ state: "detached", reason: "QUORIN is not running" }) });
    const { result } = renderHook(() => useBridgeState());
    expect(result.current).toEqual({ state: "starting" });
    await waitFor(() => expect(result.current.state).toBe("detached"));
    act(() => shell.emit("bridge-state", { state: "attached", version: "2025.1", document: null, project: "Pipe" }));
    expect(result.current).toEqual({ state: "attached", version: "2025.1", document: null, project: "Pipe" });
  });

  it("ignores a status answer that arrives after a newer event", async () => {
    const answer = deferred<BridgeState>();
    shell = mockShell({ bridge_status: () => answer.promise });
    const { result } = renderHook(() => useBridgeState());
    await waitFor(() => expect(shell.calls.some((c) => c.cmd === "bridge_status")).toBe(true));
    act(() => shell.emit("bridge-state", { state: "busy", operation: "session_status" }));
    await act(async () => answer.resolve({ state: "starting" }));
    expect(result.current).toEqual({ state: "busy", operation: "session_status" });
  });

  it("keeps its state when bridge_status fails, and stops listening on unmount", async () => {
    shell = mockShell({
      bridge_status: () => {
        throw "gone";
      },
    });
    const { result, unmount } = renderHook(() => useBridgeState());
    await act(async () => {});
    expect(result.current).toEqual({ state: "starting" });
    unmount();
    const root = globalThis as unknown as { __qd: { listeners: Map<string, Set<unknown>> } };
    expect(root.__qd.listeners.has("bridge-state")).toBe(false);
  });
});
