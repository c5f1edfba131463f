// TeX math to HTML. A formula is typeset strictly first; when that fails it is
// typeset leniently, which shows the source in red with the error as its
// tooltip; when even that fails the caller shows the source itself in red.
import katex from "katex";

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
