import { describe, expect, it } from "vitest";
import { fileName, formatDate, formatSize } from "./format";

describe("formatting", () => {
  it.each([
    [15728640, "15 MB"],
    [1048576 * 1.6, "2 MB"],
    [0, "—"],
    [-5, "—"],
  ])("formatSize(%d) = %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it.each([
    ["", "—"],
    [null, "—"],
    ["not a date", "—"],
  ])("formatDate(%j) = %s", (value, text) => expect(formatDate(value)).toBe(text));

  it("formats a readable date in the locale", () => {
    expect(formatDate("2026-01-02T03:04:05Z")).not.toBe("—");
  });

  it.each([
    ["C:\\models\\wing.qrn", "wing.qrn"],
    ["/home/me/pipe.qrn", "pipe.qrn"],
    ["mixed/dir\\part.qrn", "part.qrn"],
    ["bare.qrn", "bare.qrn"],
  ])("fileName(%s) = %s", (path, name) => expect(fileName(path)).toBe(name));
});
