// @vitest-environment happy-dom
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEBUG_CODE_ARCHITECTURE, DEBUG_CODE_BOOKS } from "../config";
import { mockShell, type ShellMock } from "../shell/mock";
import { debugKeyFlags, readDebugKey, reloadDebugKeyForTests, storeDebugKey, useDebugKey } from "./debugKey";

describe("debug-key flags", () => {
  it.each([
    [DEBUG_CODE_ARCHITECTURE, true, false],
    [DEBUG_CODE_BOOKS, false, true],
    [`  ${DEBUG_CODE_BOOKS}\t`, false, true],
    [`${DEBUG_CODE_ARCHITECTURE}0`, false, false],
    ["", false, false],
  ])("%j unlocks %s, opens manuals %s", (key, unlocked, books) => {
    expect(debugKeyFlags(key)).toEqual({ value: key, unlocked, books });
  });
});

describe("debug-key store", () => {
  let shell: ShellMock;
  beforeEach(() => {
    localStorage.clear();
    reloadDebugKeyForTests();
    shell = mockShell({ set_debug_key: () => ({ architecture: false, books: false }) });
  });
  afterEach(() => {
    vi.restoreAllMocks();
    storeDebugKey("");
    shell.restore();
  });

  it("stores the key as typed, reports it and updates every user", async () => {
    const a = renderHook(() => useDebugKey());
    const b = renderHook(() => useDebugKey());
    const typed = ` ${DEBUG_CODE_BOOKS} `;
    act(() => storeDebugKey(typed));
    expect(localStorage.getItem("quorin-desk.debug-key")).toBe(typed);
    expect(a.result.current).toEqual({ value: typed, unlocked: false, books: true });
    expect(b.result.current.books).toBe(true);
    await Promise.resolve();
    expect(shell.calls.at(-1)).toEqual({ cmd: "set_debug_key", args: { key: typed } });

    act(() => storeDebugKey(""));
    expect(localStorage.getItem("quorin-desk.debug-key")).toBeNull();
    expect(a.result.current.books).toBe(false);
    expect(readDebugKey()).toBe("");
    await Promise.resolve();
    expect(shell.calls.at(-1)).toEqual({ cmd: "set_debug_key", args: { key: "" } });
  });

  it("ignores a failing program and a refusing storage", async () => {
    shell.handle("set_debug_key", () => {
      throw "refused";
    });
    // A storage that refuses every write, in place of the page's for this case.
    const setItem = vi.fn(() => {
      throw new Error("quota");
    });
    const refusing = { getItem: () => null, setItem, removeItem: setItem } as unknown as Storage;
    vi.spyOn(window, "localStorage", "get").mockReturnValue(refusing);
    const { result } = renderHook(() => useDebugKey());
    act(() => storeDebugKey(DEBUG_CODE_ARCHITECTURE));
    expect(setItem).toHaveBeenCalled();
    expect(result.current.unlocked).toBe(true);
    vi.restoreAllMocks();
    expect(localStorage.getItem("quorin-desk.debug-key")).toBeNull();
  });
});
