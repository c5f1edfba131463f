// Splits markdown into top-level blocks at blank lines, so a growing answer
// re-parses only its last block: the finished ones keep their rendering.
// Fenced code and display math stay whole, as does a block followed by an
// indented continuation (a list item's second paragraph). Text with link
// reference or footnote definitions is kept in one piece, since those
// reach across blocks.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const DEFINITION = /^ {0,3}\[[^\]]+\]:/m;

export function splitBlocks(text: string): string[] {
  if (DEFINITION.test(text)) return [text];
  const lines = text.split("\n");
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: { char: string; size: number } | null = null;
  let math = false;
  const flush = () => {
    if (current.length > 0) blocks.push(current.join("\n"));
    current = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence) {
      current.push(line);
      const m = FENCE.exec(line);
      if (m && m[1][0] === fence.char && m[1].length >= fence.size && line.trim() === m[1]) fence = null;
      continue;
    }
    if (math) {
      current.push(line);
      if (line.trim() === "$$") math = false;
      continue;
    }
    const open = FENCE.exec(line);
    if (open) {
      fence = { char: open[1][0], size: open[1].length };
      current.push(line);
      continue;
    }
    if (line.trim() === "$$") {
      math = true;
      current.push(line);
      continue;
    }
    if (line.trim() === "") {
      let next = i + 1;
      while (next < lines.length && lines[next].trim() === "") next++;
      const continues = next < lines.length && /^\s/.test(lines[next]);
      if (continues) current.push(line);
      else flush();
      continue;
    }
    current.push(line);
  }
  flush();
  return blocks;
}
