import { describe, expect, it } from "vitest";
import { errorText, isCancelled } from "./errors";

describe("errorText", () => {
  it.each([
    ["a text as it is", "No release has been published yet.", "No release has been published yet."],
    ["an object's message", { code: "timeout", message: "QUORIN did not answer within 60 s." }, "QUORIN did not answer within 60 s."],
    ["a thrown Error's message", new Error("boom"), "boom"],
    ["an object without message as JSON", { code: "weird", detail: 3 }, '{"code":"weird","detail":3}'],
    ["a number", 42, "42"],
    ["null", null, "null"],
  ])("gives %s", (_name, value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it("never says [object Object]", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(errorText({})).toBe("{}");
    expect(errorText(cyclic)).not.toBe("");
  });
});

describe("isCancelled", () => {
  it.each([
    [{ code: "cancelled", message: "Open cancelled." }, true],
    [{ code: "timeout", message: "x" }, false],
    ["cancelled", false],
    [null, false],
    [undefined, false],
  ])("%j → %s", (value, expected) => {
    expect(isCancelled(value)).toBe(expected);
  });
});
