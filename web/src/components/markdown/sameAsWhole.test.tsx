// @vitest-environment happy-dom
// The view renders block by block; what it shows must be exactly what the
// renderer makes of the whole text. These compare the two renderings, on
// hand-picked texts that put a blank line inside one construct, on random
// documents built from the same pieces, and on every stage of such a
// document as it streams in.
import { createElement, type ComponentType } from "react";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { MarkdownView, WholeMarkdownView, type MarkdownViewProps } from "./MarkdownView";
import { splitBlocks } from "./blocks";

const LISTS = [
  "- foo\n\n- bar",
  "1. a\n\n2. b",
  "- a\n- b\n\n- c",
  "- a\n- b",
  "3. three\n4. four",
  "7) seven\n\n8) eight\n\n\n9) nine",
  "- a\n  - nested\n\n  - loose nested\n- b",
  "1. one\n\n   more of one\n2. two",
  "- [ ] open\n- [x] done",
  "- a\n* other bullet\n+ third",
  "-\n  starts empty\n-\n\n  blank then text",
  "- a\n\n\n- after two blanks",
  "10. ten\n    - inner\n\n      inner para",
  "- item\n\n      code in item",
  "2. a\n1. b\n\n3) c",
];
const HTML = [
  "<!-- a\n\nb -->",
  "<style>\np { color: red; }\n\n</style>",
  "<div>\na\n\nb</div>",
  "<pre>\nx\n\ny\n</pre>",
  "<script>\n\nvar a = 1;\n</script>",
  "<a href='x'>\n\ntext",
  "<?php\n\necho 1;\n?>",
  "<![CDATA[\nx\n\n]]>",
  "<!DOCTYPE\n\nhtml>",
  "text <b>bold\n\nstill</b>",
  "<table><tr><td>\n\n**md**\n\n</td></tr></table>",
];
const DEFINITIONS = [
  "[foo]: /url 'title'\n\n[foo]",
  "[Foo*bar\\]]:my_(url) 'title'\n\n[Foo*bar\\]]",
  "> [quoted]: /q\n\n[quoted]",
  "- [listed]: /l\n\n[listed]",
  "see [later]\n\n[later]:\n/u\n'title'",
  "text[^n]\n\n[^n]: the note\n\n    its second paragraph",
  "[a]: /a\n[b]: /b\n\n[a] [b] [c]",
  "[\n\n]: /not-a-definition",
  "[foo]: /url\n\"title\" ok",
];
const QUOTES = [
  "> a\n> b\n\n> c",
  "> a\nlazy line",
  "> - a\n>\n> - b",
  ">\n>     code",
  "> # h\n> > deeper\n\n> > another",
  ">     code\n\n    indented",
];
const CODE = [
  "    indented\n\n    more after blank",
  "```js\na\n\nb\n```",
  "~~~\nunclosed\n\nstill",
  "````\n```\n\n````",
  "```\n```",
  "para\n    not code",
  "\tcode with tab\n\n\tmore",
];
const TABLES = [
  "| a | b |\n|---|:-:|\n| 1 | 2 |",
  "a | b\n- | -\n1 | 2\nlazy row",
  "para\n| a |\n| - |\n| 1 |",
  "| a |\n|---|\n\n| b |",
  "| x | y |\n|---|---|\n| `|` | $q$ |",
];
const MATH = [
  "$$\nx\n\ny\n$$",
  "$a$ and $$b$$ and $\\frac{1}{$",
  "$$\nunclosed",
  "```math\na^2\n```",
  "$$\n\\int_0^1 x\\,dx\n$$\nafter",
];
const OTHER = [
  "# h",
  "para\n===",
  "para\n---",
  "***",
  "text\n# h",
  "**b** *i* `c` ~~d~~ https://e.com [l](http://x) ![i](y.png) [d](data:x)",
  "foo  \nbar\\\nbaz",
  "\n\n\n",
  "  \n\t\n",
  "word",
  "a\r\n\r\n- b\r\n\r\n- c",
  "\uFEFF# bom\n\ntext",
  "x\0y",
];
const PIECES = [...LISTS, ...HTML, ...DEFINITIONS, ...QUOTES, ...CODE, ...TABLES, ...MATH, ...OTHER];

function whole(content: string): string {
  return renderToStaticMarkup(<WholeMarkdownView content={content} copyableCode />);
}

describe("a text rendered block by block", () => {
  it.each(PIECES)("%j renders as the whole text", (text) => {
    expect(renderToStaticMarkup(<MarkdownView content={text} copyableCode />)).toBe(whole(text));
  });

  it.each<[string, number]>([
    ["- foo\n\n- bar", 1],
    ["1. a\n\n2. b", 1],
    ["<!-- a\n\nb -->\n\nafter", 2],
    ["# h\n\npara\n\n| a |\n|---|\n\n$$\nx\n$$\n\n> q\n\nafter the quote\n\nlast", 6],
  ])("%j is cut into %d blocks", (text, count) => {
    expect(splitBlocks(text)).toEqual({ whole: false, blocks: expect.any(Array) });
    expect(splitBlocks(text).blocks).toHaveLength(count);
  });

  it.each(DEFINITIONS.slice(0, 7))("%j, holding a definition, renders whole", (text) => {
    expect(splitBlocks(text).whole).toBe(true);
  });
});

/** Deterministic random numbers (mulberry32), so a failure can be replayed. */
function random(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const SEPARATORS = ["\n", "\n\n", "\n\n\n", "\n \n", "\n\t\n"];
const WRAPS = [
  (s: string) => s,
  (s: string) => s,
  (s: string) => s,
  (s: string) => s.replace(/^/gm, "> "),
  (s: string) => s.replace(/^/gm, "  "),
  (s: string) => s.replace(/^/gm, "    "),
  (s: string) => `- ${s.replace(/\n/g, "\n  ")}`,
  (s: string) => `1. ${s.replace(/\n/g, "\n   ")}`,
];

function document(next: () => number, size: number): string {
  const pick = <T,>(list: T[]) => list[Math.floor(next() * list.length)];
  let text = "";
  for (let i = 0; i < size; i++) {
    const piece = pick(WRAPS)(pick(PIECES).replace(/^\uFEFF/, ""));
    text += i === 0 ? piece : pick(SEPARATORS) + piece;
  }
  return text;
}

describe("random documents", () => {
  it("render as the whole text (seeded)", { timeout: 300_000 }, () => {
    const next = random(29);
    for (let n = 0; n < 400; n++) {
      const text = document(next, 2 + Math.floor(next() * 6));
      expect(renderToStaticMarkup(<MarkdownView content={text} copyableCode />), JSON.stringify(text)).toBe(whole(text));
    }
  });
});

describe("a streamed document", () => {
  const roots: Root[] = [];
  afterEach(() => {
    for (const r of roots.splice(0)) flushSync(() => r.unmount());
  });
  function mount() {
    const host = window.document.createElement("div");
    const root = createRoot(host);
    roots.push(root);
    return (content: string, view: ComponentType<MarkdownViewProps>) => {
      flushSync(() => root.render(createElement(view, { content, copyableCode: true })));
      return host.innerHTML;
    };
  }

  it("renders as the whole text at every stage (seeded)", { timeout: 300_000 }, () => {
    const next = random(6111);
    const streamed = mount();
    const reference = mount();
    for (let n = 0; n < 30; n++) {
      const text = document(next, 3 + Math.floor(next() * 5));
      // Deltas of one to a few characters, as the service sends them.
      let end = 0;
      while (end < text.length) {
        end = Math.min(text.length, end + 1 + Math.floor(next() * 4));
        const prefix = text.slice(0, end);
        expect(streamed(prefix, MarkdownView), JSON.stringify(prefix)).toBe(reference(prefix, WholeMarkdownView));
      }
    }
  });

  it("renders as the whole text when a text is replaced by one that does not extend it", () => {
    const streamed = mount();
    const reference = mount();
    for (const text of ["- a\n\n- b\n\nc\n\nd", "- a\n\n- b", "[x]: /u\n\n[x]", "- a", "# t\n\n- a\n\n- b"]) {
      expect(streamed(text, MarkdownView)).toBe(reference(text, WholeMarkdownView));
    }
  });
});
