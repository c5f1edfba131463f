// The first table and formula an answer shows would otherwise pay, in the
// middle of a stream, for compiling the parser and the typesetter, loading
// the math fonts and the first layout of math: frames of a hundred
// milliseconds and more. The page pays for it once while it is idle, in
// steps, with an answer of each kind drawn out of sight.
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";

const FORMULA = "\\Delta T = \\frac{P}{h A} + \\left( \\sum_{i=1}^{n} x_i^2 \\right)";
const SAMPLE = [
  "### Heat **flow** and *loss*",
  "Through $q = h A (T_s - T_\\infty)$, see [the manual](https://example.com) and `code`.",
  "| Part | Power (W) |\n|---|---|\n| CPU | 12.5 |\n| GPU | 25 |",
  `$$\n${FORMULA}\n$$`,
  "- first\n- second\n\n1. one\n\n```py\nprint(1)\n```",
].join("\n\n");
const FONTS = ["1em KaTeX_Main", "italic 1em KaTeX_Math", "bold 1em KaTeX_Main", "1em KaTeX_Size1", "1em KaTeX_Size2"];

let started = false;

function whenIdle(step: () => void) {
  if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(step, { timeout: 2000 });
  else setTimeout(step, 50);
}

export function warmUpMarkdown(): void {
  // Component tests render pages by the hundred; they have no frames to save.
  if (started || import.meta.env.MODE === "test" || typeof document === "undefined") return;
  started = true;
  let host: HTMLDivElement | undefined;
  let root: Root | undefined;
  // Loaded here rather than imported: the renderer is not part of the first
  // screen's code.
  let view: typeof import("./MarkdownView") | undefined;
  const steps: (() => Promise<unknown> | void)[] = [
    () =>
      Promise.all([import("./MarkdownView"), import("./math")]).then(([v, math]) => {
        view = v;
        math.typesetMath(FORMULA, true);
      }),
    () => {
      host = document.createElement("div");
      host.setAttribute("aria-hidden", "true");
      host.style.cssText = "position:fixed;left:-10000px;top:0;width:40rem;visibility:hidden;pointer-events:none";
      document.body.appendChild(host);
      const r = (root = createRoot(host));
      const MarkdownView = view?.MarkdownView;
      if (MarkdownView) flushSync(() => r.render(<MarkdownView content={SAMPLE} copyableCode />));
    },
    () => {
      const fonts = document.fonts;
      return fonts ? Promise.all(FONTS.map((f) => fonts.load(f).catch(() => []))) : undefined;
    },
    () => void host?.offsetHeight,
    () => {
      root?.unmount();
      host?.remove();
    },
  ];
  const next = () => {
    const waiting = steps.shift()?.();
    if (steps.length > 0) void Promise.resolve(waiting).then(() => whenIdle(next));
  };
  whenIdle(next);
}
