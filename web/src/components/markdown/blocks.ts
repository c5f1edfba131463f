// Cuts markdown into its top-level blocks, as the renderer's own parser sees
// them, so a growing answer renders again only the blocks that changed and
// every finished block keeps its rendering. The cuts come from the parse
// itself (same parser, same extensions as the renderer): a blank line inside
// a loose list, an HTML comment or a fenced block never cuts a block in two.
//
// A block's nodes render alike alone and in their text, except where
// something reaches across blocks: link reference and footnote definitions.
// Text that holds one anywhere is rendered whole. Only the last block is
// parsed again as the text grows, so the parser must read every earlier
// block as it would in the whole text; the rules below keep together what it
// reads in the light of what came before.
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import type { Nodes, RootContent } from "mdast";

/** The renderer's extensions; the cuts must come from the same grammar. */
export const remarkPlugins = [remarkGfm, remarkMath];

const parser = unified().use(remarkParse).use(remarkPlugins).freeze();

export interface Block {
  /** The block's text, from its first line to the next block. */
  source: string;
  /** Its top-level nodes, as the parse of the whole text gives them. */
  nodes: RootContent[];
}

export interface Blocks {
  /** The text must be rendered in one piece. */
  whole: boolean;
  /** The top-level blocks, in order (empty when whole). */
  blocks: Block[];
}

function isLineEnd(c: string | undefined): boolean {
  return c === "\n" || c === "\r";
}

function hasDefinition(node: Nodes): boolean {
  if (node.type === "definition" || node.type === "footnoteDefinition") return true;
  // Definitions are blocks: only containers of blocks can hold one.
  if (node.type === "root" || node.type === "blockquote" || node.type === "list" || node.type === "listItem") {
    return node.children.some((c) => hasDefinition(c));
  }
  return false;
}

/**
 * Whether a blank line separates two blocks. A block that starts on the line
 * right after another is read by the parser as interrupting it, and some
 * starts read differently then (a list that begins at 2, an empty list item),
 * so such blocks stay together.
 */
function blankLineBetween(text: string, end: number, start: number): boolean {
  if (start < end) return false;
  // From the end of the last node's line on.
  while (end < start && !isLineEnd(text[end])) end++;
  return /^(\r\n?|\n)[ \t]*(\r\n?|\n)/.test(text.slice(end, start));
}

/**
 * Whether the node after this one is read in its light, blank lines or not.
 * Indented code reads the blank lines after it as its own (more code may
 * follow), so what comes next interrupts it. The first line after a list or
 * a block quote counts as a lazy continuation of it even when the container
 * ends there, and fenced code, math, tables, HTML and indented code read a
 * lazy line differently.
 */
function bindsNext(text: string, node: RootContent, from: number): boolean {
  if (node.type === "list" || node.type === "blockquote") return true;
  // Indented code starts at its line's start, fenced code at its fence.
  return node.type === "code" && (text[from] === " " || text[from] === "\t");
}

interface Cut {
  start: number;
  nodes: RootContent[];
  /** Where the cut's last node ends; the cut's source runs on to the next cut. */
  end: number;
  definition: boolean;
}

/**
 * The top-level nodes grouped into cuts that render alike alone and in the
 * text. A cut's source runs from the start of its first line to the start of
 * the next cut, blank lines included: how a block ends can depend on what
 * follows it (a list takes an HTML line that follows it as its own only when
 * a line break comes after).
 */
function cutsOf(text: string, nodes: RootContent[]): Cut[] | null {
  const cuts: Cut[] = [];
  let binds = false;
  for (const node of nodes) {
    const from = node.position?.start.offset;
    const to = node.position?.end.offset;
    if (from === undefined || to === undefined) return null;
    const bound = binds;
    binds = bindsNext(text, node, from);
    let start = from;
    while (start > 0 && !isLineEnd(text[start - 1])) start--;
    const definition = hasDefinition(node);
    const last = cuts[cuts.length - 1];
    if (last && (bound || !blankLineBetween(text, last.end, start))) {
      last.end = Math.max(last.end, to);
      last.definition ||= definition;
      last.nodes.push(node);
    } else {
      cuts.push({ start, end: to, definition, nodes: [node] });
    }
  }
  return cuts;
}

/**
 * Splits a text that usually grows at its end, as a streamed answer does.
 * Only the last cut is parsed again: every earlier cut ended at a blank line
 * after a node that nothing later can reopen or reread (the nodes that can
 * be, and the lines right after a node, stay in one cut with what follows).
 */
export class BlockSplitter {
  private text = "";
  private settled: Block[] = [];
  private settledEnd = 0;
  private settledDefinition = false;

  split(text: string): Blocks {
    if (!text.startsWith(this.text)) {
      this.settled = [];
      this.settledEnd = 0;
      this.settledDefinition = false;
    }
    this.text = text;
    // The parser drops a leading byte order mark, which would shift every
    // position it reports.
    if (text.charCodeAt(0) === 0xfeff) return { whole: true, blocks: [] };
    const open = text.slice(this.settledEnd);
    const cuts = cutsOf(open, parser.parse(open).children);
    if (!cuts) return { whole: true, blocks: [] };
    const sources = cuts.map((c, i) => ({
      source: open.slice(c.start, i + 1 < cuts.length ? cuts[i + 1].start : open.length),
      nodes: c.nodes,
    }));
    const whole = this.settledDefinition || cuts.some((c) => c.definition);
    const blocks = whole ? [] : [...this.settled, ...sources];
    if (cuts.length > 1) {
      const keep = cuts.length - 1;
      this.settled.push(...sources.slice(0, keep));
      this.settledDefinition ||= cuts.slice(0, keep).some((c) => c.definition);
      this.settledEnd += cuts[keep].start;
    }
    return { whole, blocks };
  }
}

/** The blocks of a text on its own. */
export function splitBlocks(text: string): Blocks {
  return new BlockSplitter().split(text);
}
