// @vitest-environment happy-dom
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { MarkdownView } from "./MarkdownView";

afterEach(() => vi.restoreAllMocks());

describe("MarkdownView", () => {
  it("typesets inline and display math and shows a broken formula in red", () => {
    const { container } = render(
      <MarkdownView content={"Energy $E = mc^2$ here.\n\n$$\n\\int_0^1 x\\,dx\n$$\n\nBad $\\frac{1}{$ end"} />,
    );
    const inline = container.querySelector('[data-math="inline"] .katex');
    expect(inline).not.toBeNull();
    expect(inline!.closest("p")).toHaveTextContent("Energy");
    expect(container.querySelector('[data-math="display"] .katex-display')).not.toBeNull();
    const red = Array.from(container.querySelectorAll<HTMLElement>("[style], [title]")).find(
      (e) => e.textContent?.includes("\\frac{1}{") && /cc0000|204, 0, 0/.test(e.outerHTML),
    );
    expect(red).toBeDefined();
  });

  it("typesets a fenced math block as display math", () => {
    const { container } = render(<MarkdownView content={"```math\na^2+b^2\n```"} />);
    expect(container.querySelector('[data-math="display"] .katex-display')).not.toBeNull();
    expect(container.querySelector("pre")).toBeNull();
  });

  it.each([
    ["[x](data:text/html,hi)", "a", "href", ""],
    ["[x](javascript:alert(1))", "a", "href", ""],
    ["[x](https://example.com/a)", "a", "href", "https://example.com/a"],
    ["[x](mailto:a@b.c)", "a", "href", "mailto:a@b.c"],
    ["![d](data:image/png;base64,AAAA)", "img", "src", ""],
    ["![d](diagram.svg)", "img", "src", "diagram.svg"],
  ])("keeps only safe addresses: %s", (md, tag, attr, want) => {
    const { container } = render(<MarkdownView content={md} />);
    expect(container.querySelector(tag)!.getAttribute(attr) ?? "").toBe(want);
  });

  it("opens links in a new window without a referrer and shows remote images as links", () => {
    const { container } = render(<MarkdownView content={"[site](https://example.com) ![chart](https://example.com/c.png)"} />);
    expect(container.querySelector("img")).toBeNull();
    const links = screen.getAllByRole("link");
    expect(links.map((a) => a.textContent)).toEqual(["site", "chart"]);
    for (const a of links) {
      expect(a).toHaveAttribute("target", "_blank");
      expect(a).toHaveAttribute("rel", "noreferrer");
    }
  });

  it("maps image sources through the given table", () => {
    render(<MarkdownView content="![Flow](flow.svg)" images={{ "flow.svg": "/assets/flow-123.svg" }} />);
    expect(screen.getByRole("img", { name: "Flow" })).toHaveAttribute("src", "/assets/flow-123.svg");
  });

  it("shows raw HTML as literal text", () => {
    const { container } = render(<MarkdownView content="a <b>bold</b> word" />);
    expect(container.querySelector("b")).toBeNull();
    expect(container).toHaveTextContent("a <b>bold</b> word");
  });

  it("renders tables and GitHub extensions", () => {
    const { container } = render(
      <MarkdownView content={"| a | b |\n|:-:|--:|\n| 1 | 2 |\n| 3 | 4 |\n\n~~old~~ - [x] done\n\nhttps://example.org"} />,
    );
    expect(screen.getAllByRole("columnheader").map((c) => c.textContent)).toEqual(["a", "b"]);
    expect(screen.getAllByRole("row")).toHaveLength(3);
    expect(container.querySelector("del")).toHaveTextContent("old");
    expect(screen.getByRole("link", { name: "https://example.org" })).toBeInTheDocument();
  });

  it("copies a code block without its last line break; an empty block has no button", async () => {
    const user = userEvent.setup();
    const write = vi.spyOn(navigator.clipboard, "writeText").mockResolvedValue();
    const success = vi.spyOn(toast, "success");
    render(<MarkdownView copyableCode content={"```py\nprint(1)\nprint(2)\n```\n\n```\n```"} />);
    const buttons = screen.getAllByRole("button", { name: "Copy" });
    expect(buttons).toHaveLength(1);
    await user.click(buttons[0]);
    expect(write).toHaveBeenCalledWith("print(1)\nprint(2)");
    expect(success).toHaveBeenCalledWith("Copied", undefined);
    expect(document.querySelector("code.language-py")).not.toBeNull();
  });

  it("reports a refused clipboard", async () => {
    vi.spyOn(navigator.clipboard, "writeText").mockRejectedValue(new Error("denied"));
    const error = vi.spyOn(toast, "error");
    render(<MarkdownView copyableCode content={"```\nx\n```"} />);
    await act(async () => screen.getByRole("button", { name: "Copy" }).click());
    expect(error).toHaveBeenCalledWith("Copy failed", undefined);
  });

  it("has no copy buttons unless asked", () => {
    render(<MarkdownView content={"```\nx\n```"} />);
    expect(screen.queryByRole("button", { name: "Copy" })).toBeNull();
  });
});
