import { describe, expect, it } from "vitest";
import { fileName, formatClock, formatDate, formatSize, formatValue } from "./format";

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

describe("formatValue", () => {
  const cases: Array<[unknown, string]> = [
    [42, "42"],
    [12345678901234, "12345678901234"],
    [-7, "-7"],
    [12.5, "12.5"],
    [3.00000001, "3"],
    [0.1 + 0.2, "0.3"],
    [1.23456789, "1.23457"],
    [120000.1, "120000"],
    [0.00123456, "0.00123456"],
    [0.0000123456, "0.0000123456"],
    [2500000.5, "2.50000e+6"],
    [1.5e-7, "1.50000e-7"],
    [999999.7, "1.00000e+6"],
    [-0.5, "-0.5"],
    [[1, 2.5, "a"], "1, 2.5, a"],
    [[], ""],
    [null, "—"],
    [undefined, "—"],
    ["text", "text"],
    [true, "true"],
    [false, "false"],
    [{ a: 1 }, '{"a":1}'],
  ];
  it.each(cases)("%j → %s", (v, s) => expect(formatValue(v)).toBe(s));
});

describe("formatClock", () => {
  const cases: Array<[number, string]> = [
    [0, "0:00"],
    [5, "0:05"],
    [65, "1:05"],
    [599, "9:59"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3661, "1:01:01"],
    [36000, "10:00:00"],
  ];
  it.each(cases)("%d s → %s", (s, text) => expect(formatClock(s)).toBe(text));
});
