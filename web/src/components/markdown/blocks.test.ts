import { describe, expect, it } from "vitest";
import { BlockSplitter, splitBlocks, type Blocks } from "./blocks";

const sources = ({ whole, blocks }: Blocks) => ({ whole, blocks: blocks.map((b) => b.source) });

describe("splitBlocks", () => {
  it.each<[string, string[]]>([
    ["", []],
    ["one", ["one"]],
    ["a\n\nb\n\n\nc", ["a\n\n", "b\n\n\n", "c"]],
    ["# H\ntext\n\n| a |\n|---|\n| 1 |", ["# H\ntext\n\n", "| a |\n|---|\n| 1 |"]],
    // One construct across blank lines stays one block.
    ["- foo\n\n- bar\n\nafter", ["- foo\n\n- bar\n\nafter"]],
    ["<!-- a\n\nb -->\n\nafter", ["<!-- a\n\nb -->\n\n", "after"]],
    ["```\nx\n\ny\n```\n\nafter", ["```\nx\n\ny\n```\n\n", "after"]],
    ["$$\na\n\nb\n$$\n\nend", ["$$\na\n\nb\n$$\n\n", "end"]],
    ["unclosed\n\n```\ncode\n\nstill code", ["unclosed\n\n", "```\ncode\n\nstill code"]],
    // Blocks the parser reads in the light of the one before stay with it.
    ["text\n# heading\n\nnext", ["text\n# heading\n\n", "next"]],
    ["    code\n\n2. b\n\nnext", ["    code\n\n2. b\n\n", "next"]],
    ["> quote\n\nafter\n\nnext", ["> quote\n\nafter\n\n", "next"]],
    ["a\r\n\r\nb", ["a\r\n\r\n", "b"]],
  ])("%j", (text, blocks) => {
    expect(sources(splitBlocks(text))).toEqual({ whole: false, blocks });
  });

  it.each([
    "see [x][1]\n\n[1]: https://e.com",
    "note[^a]\n\n[^a]: text",
    "> [q]: /q\n\n[q]",
    "\uFEFFbom\n\ntext",
  ])("keeps %j whole", (text) => {
    expect(splitBlocks(text)).toEqual({ whole: true, blocks: [] });
  });
});

describe("BlockSplitter", () => {
  it("gives a growing text the blocks a fresh split gives", () => {
    const splitter = new BlockSplitter();
    const text = "# T\n\npara\n\n- a\n\n- b\n\n| x |\n|---|\n\nend [r]\n\n[r]: /u\n\nmore";
    for (let end = 0; end <= text.length; end++) {
      expect(sources(splitter.split(text.slice(0, end)))).toEqual(sources(splitBlocks(text.slice(0, end))));
    }
    expect(sources(splitter.split("other\n\ntext"))).toEqual({ whole: false, blocks: ["other\n\n", "text"] });
  });
});
