import { describe, expect, it } from "vitest";
import { parsePid } from "./pid";

describe("parsePid", () => {
  const cases: Array<[string, number]> = [
    ["", 0],
    ["1234", 1234],
    ["  42abc", 42],
    ["abc", 0],
    ["-5", -5],
    ["+7", 7],
    ["4294967296", 4294967296],
    ["12 34", 12],
  ];
  it.each(cases)("%j → %d", (t, n) => expect(parsePid(t)).toBe(n));
});
