import { describe, expect, it } from "vitest";
import { formatDate, formatSize } from "./format";

describe("formatSize", () => {
  const cases: Array<[number, string]> = [
    [15728640, "15 MB"],
    [1048576 * 1.6, "2 MB"],
    [1, "0 MB"],
    [0, "—"],
    [-5, "—"],
    [Number.NaN, "—"],
  ];
  it.each(cases)("%d → %s", (b, s) => expect(formatSize(b)).toBe(s));
});

describe("formatDate", () => {
  it("shows a dash for empty or unreadable texts", () => {
    expect(formatDate("")).toBe("—");
    expect(formatDate(undefined)).toBe("—");
    expect(formatDate("not a date")).toBe("—");
  });
  it("formats a readable date in the given locale", () => {
    const iso = "2026-03-01T12:00:00Z";
    expect(formatDate(iso, "en-US")).toBe(new Date(iso).toLocaleString("en-US"));
  });
});
