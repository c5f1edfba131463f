import { describe, expect, it } from "vitest";
import { splitBlocks } from "./blocks";

describe("splitBlocks", () => {
  it.each<[string, string[]]>([
    ["", []],
    ["one", ["one"]],
    ["a\n\nb\n\n\nc", ["a", "b", "c"]],
    ["# H\ntext\n\n| a |\n|---|\n| 1 |", ["# H\ntext", "| a |\n|---|\n| 1 |"]],
    ["```\nx\n\ny\n```\n\nafter", ["```\nx\n\ny\n```", "after"]],
    ["````md\n```\n\n```\n````\nz", ["````md\n```\n\n```\n````\nz"]],
    ["$$\na\n\nb\n$$\n\nend", ["$$\na\n\nb\n$$", "end"]],
    ["- item\n\n  more of it\n\nnext", ["- item\n\n  more of it", "next"]],
    ["unclosed\n\n```\ncode\n\nstill code", ["unclosed", "```\ncode\n\nstill code"]],
    ["see [x][1]\n\n[1]: https://e.com", ["see [x][1]\n\n[1]: https://e.com"]],
    ["note[^a]\n\n[^a]: text", ["note[^a]\n\n[^a]: text"]],
  ])("%j", (text, blocks) => {
    expect(splitBlocks(text)).toEqual(blocks);
  });
});
