// TeX math to HTML. A formula is typeset strictly first; when that fails it is
// typeset leniently, which shows the source in red with the error as its
// tooltip; when even that fails the caller shows the source itself in red.
import katex from "katex";
import katexStyles from "katex/dist/katex.min.css?inline";

// The typesetter's style sheet (and through it its faces) travels with its
// code, so the first screen neither reads nor matches its rules.
if (typeof document !== "undefined") {
  const sheet = document.createElement("style");
  sheet.dataset.sheet = "katex";
  sheet.textContent = katexStyles;
  document.head.appendChild(sheet);
}

export const MATH_ERROR_COLOR = "#cc0000";

export type MathResult = { html: string } | { error: string };

export function typesetMath(tex: string, displayMode: boolean): MathResult {
  try {
    return { html: katex.renderToString(tex, { displayMode, throwOnError: true, strict: "error", output: "htmlAndMathml" }) };
  } catch {
    try {
      return {
        html: katex.renderToString(tex, {
          displayMode,
          throwOnError: false,
          strict: "ignore",
          errorColor: MATH_ERROR_COLOR,
          output: "htmlAndMathml",
        }),
      };
    } catch (error) {
      return { error: error instanceof Error ? error.message : String(error) };
    }
  }
}
