// @vitest-environment happy-dom
import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ChapterView } from "./ChapterView";

describe("chapter addresses", () => {
  // Links keep the renderer's URL policy: relative or a few web schemes; anything else is emptied.
  const urls: Array<[string, string]> = [
    ["figures/a.png", "figures/a.png"],
    ["https://example.com/x", "https://example.com/x"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["data:image/png;base64,AAAA", ""],
    ["javascript:alert(1)", ""],
    ["a/b:c", "a/b:c"],
  ];
  it.each(urls)("a link to %s goes to %j", (url, shown) => {
    const { container } = render(<ChapterView book="guide" text={`[x](${url})`} outline={[]} />);
    expect(container.querySelector("a")?.getAttribute("href") ?? "").toBe(shown);
  });
});
