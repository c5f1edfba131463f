import { describe, expect, it } from "vitest";
import {
  blankPageLines,
  bookImageAddress,
  chapterOutline,
  headingSlug,
  highlightRuns,
  searchCountText,
} from "./outline";
import { booksUrl } from "@/shell";

describe("chapterOutline", () => {
  it("numbers lines, reads levels, ids and the page within two lines", () => {
    const text = [
      "# Results", // 1
      "", // 2
      "Page: 12", // 3
      "## Results", // 4
      "text",
      "more",
      "Page: 13", // three lines below: no page
      "### Results", // 8
      "#NoSpace",
      "####### seven",
      "###",
      "# ", // 12: empty title
      "## Übersicht & Ziele",
      "Page: 4  ",
      "## !!!",
    ].join("\n");
    expect(chapterOutline(text)).toEqual([
      { level: 1, title: "Results", id: "results", line: 1, page: 12 },
      { level: 2, title: "Results", id: "results-1", line: 4, page: null },
      { level: 3, title: "Results", id: "results-2", line: 8, page: null },
      { level: 1, title: "", id: "section", line: 12, page: 4 },
      { level: 2, title: "Übersicht & Ziele", id: "übersicht-ziele", line: 13, page: 4 },
      { level: 2, title: "!!!", id: "section-1", line: 15, page: null },
    ]);
  });

  it("counts headings in carriage-return line ends and fenced code like the manuals search", () => {
    const text = "# One\r\nPage: 2\r\n```\r\n## In code\r\n```\r\n";
    expect(chapterOutline(text).map((e) => [e.title, e.line, e.page])).toEqual([
      ["One", 1, 2],
      ["In code", 4, null],
    ]);
  });
});

describe("headingSlug", () => {
  const cases: Array<[string, string]> = [
    ["Mesh Settings", "mesh-settings"],
    ["  -Lead and trail- ", "lead-and-trail"],
    ["网格 设置", "网格-设置"],
    ["***", "section"],
    ["v2.1 notes", "v2-1-notes"],
  ];
  it.each(cases)("%s → %s", (t, id) => expect(headingSlug(t)).toBe(id));
});

describe("blankPageLines", () => {
  it("empties page lines and keeps the line count", () => {
    const text = "a\nPage: 3\t \nPage: x\npage: 4\nPage: 5\r\nb";
    const out = blankPageLines(text);
    expect(out).toBe("a\n\nPage: x\npage: 4\n\r\nb");
    expect(out.split("\n")).toHaveLength(text.split("\n").length);
  });
});

describe("search results", () => {
  const counts: Array<[number, number, string]> = [
    [0, 0, "No matches"],
    [1, 1, "1 match"],
    [5, 5, "5 matches"],
    [200, 350, "First 200 of 350 matches"],
  ];
  it.each(counts)("%d hits of %d → %s", (h, t, s) => expect(searchCountText(h, t)).toBe(s));

  it("marks the first word case-insensitively and literally", () => {
    expect(highlightRuns("Mesh a mesh; MESH.", "mesh size")).toEqual([
      { text: "Mesh", mark: true },
      { text: " a ", mark: false },
      { text: "mesh", mark: true },
      { text: "; ", mark: false },
      { text: "MESH", mark: true },
      { text: ".", mark: false },
    ]);
    expect(highlightRuns("cost (a+b) and a+b", "a+b")).toEqual([
      { text: "cost (", mark: false },
      { text: "a+b", mark: true },
      { text: ") and ", mark: false },
      { text: "a+b", mark: true },
    ]);
    expect(highlightRuns("<b>x</b>", "")).toEqual([{ text: "<b>x</b>", mark: false }]);
  });
});

describe("addresses", () => {
  it("resolves relative images against the book folder on the books scheme", () => {
    expect(bookImageAddress("guide", "figures/a.png", booksUrl)).toBe("books://localhost/guide%2Ffigures%2Fa.png");
    expect(bookImageAddress("guide", "https://x/y.png", booksUrl)).toBe("https://x/y.png");
  });
});
