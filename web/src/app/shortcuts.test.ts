import { describe, expect, it } from "vitest";
import { shortcutFor } from "./shortcuts";

const press = (key: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}) => ({
  key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods,
});

describe("shortcuts", () => {
  it.each([
    [press("n", { ctrlKey: true }), "new-chat"],
    [press("N", { ctrlKey: true }), "new-chat"],
    [press("n", { metaKey: true }), "new-chat"],
    [press("b", { ctrlKey: true }), "toggle-sidebar"],
    [press("B", { metaKey: true }), "toggle-sidebar"],
    [press("N", { ctrlKey: true, shiftKey: true }), null],
    [press("b", { ctrlKey: true, altKey: true }), null],
    [press("n"), null],
    [press("t", { altKey: true }), null],
    [press("x", { ctrlKey: true }), null],
  ])("%j → %s", (e, action) => {
    expect(shortcutFor(e)).toBe(action);
  });
});
