// @vitest-environment happy-dom
import { renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FIRST_ITEMS, MORE_ITEMS, useRenderedFrom } from "./longTranscript";

describe("useRenderedFrom", () => {
  it("starts a loaded history with its last items and adds the rest from the bottom up", async () => {
    const seen: number[] = [];
    const stored = FIRST_ITEMS + 2 * MORE_ITEMS + 7;
    const { result, rerender } = renderHook(({ n }) => {
      const from = useRenderedFrom(n);
      seen.push(from);
      return from;
    }, { initialProps: { n: 0 } });
    expect(result.current).toBe(0);
    seen.length = 0;
    rerender({ n: stored });
    // The whole history is never rendered at once: the first value is the last screens.
    expect(seen[0]).toBe(stored - FIRST_ITEMS);
    await waitFor(() => expect(result.current).toBe(0));
    expect([...new Set(seen)]).toEqual([stored - FIRST_ITEMS, stored - FIRST_ITEMS - MORE_ITEMS, 7, 0]);
  });

  it("renders a short history whole", () => {
    const { result } = renderHook(() => useRenderedFrom(FIRST_ITEMS));
    expect(result.current).toBe(0);
  });
});
