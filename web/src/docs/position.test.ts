import { describe, expect, it } from "vitest";
import type { Book } from "@/lib/types";
import { parseStoredPosition, startPosition } from "./position";

const BOOKS: Book[] = [
  { id: "guide", title: "Guide", chapters: [{ file: "a.md", title: "A" }, { file: "b.md", title: "B" }] },
  { id: "ref", title: "Reference", chapters: [{ file: "x.md", title: "X" }] },
];

describe("start position", () => {
  it.each([
    [null, { book: "guide", file: "a.md" }],
    ['{"book":"ref","file":"x.md"}', { book: "ref", file: "x.md" }],
    ['{"book":"ref","file":"gone.md"}', { book: "guide", file: "a.md" }],
    ['{"book":"gone","file":"x.md"}', { book: "guide", file: "a.md" }],
    ['{"book":"","file":"x.md"}', { book: "guide", file: "a.md" }],
    ['{"book":"ref","file":7}', { book: "guide", file: "a.md" }],
    ["not json", { book: "guide", file: "a.md" }],
    ["null", { book: "guide", file: "a.md" }],
  ])("stored %j opens %j at the top", (stored, expected) => {
    expect(startPosition(BOOKS, stored)).toEqual({ ...expected, headingIndex: null });
  });

  it("opens nothing without books or without chapters in the first book", () => {
    expect(startPosition([], null)).toBeNull();
    expect(startPosition([{ id: "e", title: "E", chapters: [] }, ...BOOKS], null)).toBeNull();
    expect(parseStoredPosition('{"book":"a","file":"b","extra":1}')).toEqual({ book: "a", file: "b" });
  });
});
