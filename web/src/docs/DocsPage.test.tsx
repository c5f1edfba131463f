// @vitest-environment happy-dom
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { mockShell, type ShellMock } from "../shell/mock";
import { TooltipProvider } from "@/components/ui/tooltip";
import type { Book } from "@/lib/types";
import { DocsPage } from "./DocsPage";

const BOOKS: Book[] = [
  {
    id: "guide",
    title: "User Guide",
    version: "2024.1",
    chapters: [
      { file: "intro.md", title: "Introduction", first_page: 1, last_page: null },
      { file: "sub/mesh.md", title: "Meshing", first_page: 4, last_page: 9 },
    ],
  },
  { id: "ref", title: "Reference", version: null as unknown as string, chapters: [{ file: "x.md", title: "Commands" }] },
];

const CHAPTERS: Record<string, string> = {
  "guide/intro.md": "# Introduction\n\nPage: 1\n\nWelcome. Costs $x^2$ nothing.\n\n<b>bold?</b>\n\n## Results\n\nText\n\n## Results\n\n### Details\n",
  "guide/sub/mesh.md":
    "# Meshing\n\n![figure](figures/a.png)\n\n![remote](https://example.com/b.png)\n\n![bad](data:image/png;base64,AAAA)\n\n![formula](f/y.svg) and\n\n![equation (3)](f/eq.svg)\n\n## Prisms\n",
  "ref/x.md": "# Commands\n",
};

let shell: ShellMock;

// Each case draws the whole Docs page.
vi.setConfig({ testTimeout: 30_000 });
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const chapterCalls = () => shell.calls.filter((c) => c.cmd === "books_chapter").map((c) => `${c.args.book}/${c.args.file}`);
const content = () => screen.getByTestId("docs-content");

function start(handlers: Parameters<typeof mockShell>[0] = {}) {
  shell = mockShell({
    books_list: () => BOOKS,
    books_chapter: (args) => CHAPTERS[`${args.book}/${args.file}`] ?? Promise.reject(`${args.file} is not in the manuals`),
    books_search: () => ({ hits: [], total: 0 }),
    ...handlers,
  });
  return render(
    <TooltipProvider>
      <DocsPage />
    </TooltipProvider>,
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  shell?.restore();
  shell = undefined!;
});

describe("opening chapters", () => {
  it("opens the first chapter of the first book with only that book expanded, and remembers it", async () => {
    start();
    await settle();
    expect(screen.getByRole("heading", { name: "Docs · User Guide" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /User Guide/ })).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByRole("button", { name: /Reference/ })).toHaveAttribute("aria-expanded", "false");
    expect(screen.getByText("User Guide 2024.1 · pages 1–1")).toBeInTheDocument();
    expect(JSON.parse(localStorage.getItem("docs.position")!)).toEqual({ book: "guide", file: "intro.md" });
    expect(screen.getByRole("button", { name: "Introduction" })).toHaveAttribute("aria-current", "page");
  });

  it("a stored position that no longer exists falls back and is overwritten", async () => {
    localStorage.setItem("docs.position", JSON.stringify({ book: "guide", file: "gone.md" }));
    start();
    await settle();
    expect(chapterCalls()).toEqual(["guide/intro.md"]);
    expect(JSON.parse(localStorage.getItem("docs.position")!)).toEqual({ book: "guide", file: "intro.md" });
  });

  it("drops the answer to a replaced request and keeps the old chapter until the new one arrives", async () => {
    const waiting: Record<string, (text: string) => void> = {};
    localStorage.setItem("docs.position", JSON.stringify({ book: "ref", file: "x.md" }));
    start({ books_chapter: (args) => new Promise((r) => (waiting[`${args.book}/${args.file}`] = r)) });
    await settle();
    waiting["ref/x.md"](CHAPTERS["ref/x.md"]);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /User Guide/ }));
    fireEvent.click(screen.getByRole("button", { name: "Introduction" }));
    fireEvent.click(screen.getByRole("button", { name: "Meshing" }));
    await settle();
    expect(within(content()).getByRole("heading", { name: "Commands" })).toBeInTheDocument();
    waiting["guide/sub/mesh.md"](CHAPTERS["guide/sub/mesh.md"]);
    await settle();
    waiting["guide/intro.md"](CHAPTERS["guide/intro.md"]);
    await settle();
    expect(within(content()).getByRole("heading", { name: "Meshing" })).toBeInTheDocument();
    expect(JSON.parse(localStorage.getItem("docs.position")!)).toEqual({ book: "guide", file: "sub/mesh.md" });
  });

  it("steps to the next chapter within the book only", async () => {
    start();
    await settle();
    expect(screen.queryByRole("button", { name: /Previous/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Next Meshing/ }));
    await settle();
    expect(screen.getByRole("button", { name: /Previous Introduction/ })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: /Next/ })).toBeNull();
  });

  it.each([
    ["the starting chapter (column at Loading…)", true],
    ["a chapter opened after another (column at the previous one)", false],
  ])("shows why %s could not be loaded, in the reading column, and loads it on Try again", async (_name, first) => {
    let broken = true;
    if (first) localStorage.setItem("docs.position", JSON.stringify({ book: "guide", file: "sub/mesh.md" }));
    start({
      books_chapter: (args) => {
        const key = `${args.book}/${args.file}`;
        if (key === "guide/sub/mesh.md" && broken) return Promise.reject({ code: "io", message: "The chapter file cannot be read." });
        return CHAPTERS[key];
      },
    });
    await settle();
    if (!first) {
      expect(within(content()).getByRole("heading", { name: /Introduction/ })).toBeInTheDocument();
      fireEvent.click(screen.getByRole("button", { name: /Next Meshing/ }));
      await settle();
    }
    const alert = within(content()).getByRole("alert");
    expect(alert).toHaveTextContent("Could not load this chapter.");
    expect(alert).toHaveTextContent("The chapter file cannot be read.");
    expect(within(content()).queryByText("Loading…")).toBeNull();
    expect(within(content()).queryByRole("heading", { name: /Introduction/ })).toBeNull();
    // The book list stays.
    expect(screen.getByRole("button", { name: "Meshing" })).toBeInTheDocument();
    broken = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Try again" }));
    await settle();
    expect(within(content()).queryByRole("alert")).toBeNull();
    expect(within(content()).getByRole("heading", { name: /Meshing/ })).toBeInTheDocument();
    expect(chapterCalls().filter((c) => c === "guide/sub/mesh.md")).toHaveLength(2);
  });

  it("shows the failure view when the list fails", async () => {
    start({ books_list: () => { throw "The QUORIN manuals are not installed."; } });
    await settle();
    expect(screen.getByRole("heading", { name: "Docs" })).toBeInTheDocument();
    expect(screen.getByText("The QUORIN manuals are not available.")).toBeInTheDocument();
    expect(screen.getByText("The QUORIN manuals are not installed.")).toBeInTheDocument();
    expect(screen.getByText("runtime/books/")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Hide contents" })).toBeNull();
  });

  it("hides and shows the contents", async () => {
    start();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Hide contents" }));
    expect(screen.queryByRole("navigation", { name: "Contents" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show contents" }));
    expect(screen.getByRole("navigation", { name: "Contents" })).toBeInTheDocument();
  });
});

describe("the chapter", () => {
  it("gives headings their outline ids and pages, blanks page lines, and keeps HTML and dollars as text", async () => {
    start();
    await settle();
    const col = content();
    const ids = [...col.querySelectorAll("h1,h2,h3")].map((h) => h.id);
    expect(ids).toEqual(["introduction", "results", "results-1", "details"]);
    expect(col.querySelector("h1")).toHaveTextContent("Introductionp. 1");
    expect(col.textContent).not.toMatch(/Page: 1/);
    expect(col.textContent).toContain("Costs $x^2$ nothing.");
    expect(col.textContent).toContain("<b>bold?</b>");
    expect(col.querySelector("b")).toBeNull();
    // Two level-2/3 headings or more: the outline panel is there.
    expect(screen.getByRole("complementary", { name: "On this page" })).toBeInTheDocument();
    expect(within(screen.getByRole("list", { name: "Sections" })).getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Results",
      "Results",
    ]);
  });

  it("resolves images against the book and drops unsafe addresses", async () => {
    localStorage.setItem("docs.position", JSON.stringify({ book: "guide", file: "sub/mesh.md" }));
    start();
    await settle();
    const srcs = [...content().querySelectorAll("img")].map((i) => i.getAttribute("src"));
    expect(srcs).toEqual([
      "books://localhost/guide%2Ffigures%2Fa.png",
      "https://example.com/b.png",
      "books://localhost/guide%2Ff%2Fy.svg",
      "books://localhost/guide%2Ff%2Feq.svg",
    ]);
    expect(screen.getByText("(3)")).toBeInTheDocument();
    expect(screen.getByRole("img", { name: "figure" })).toHaveAttribute("loading", "lazy");
    // At most one level-2 heading: no outline panel.
    expect(screen.queryByRole("complementary", { name: "On this page" })).toBeNull();
  });
});

describe("search", () => {
  const HITS = {
    hits: [
      { book: "guide", file: "intro.md", chapter: "Introduction", heading: "Results", heading_index: 2, snippet: "mesh the Mesh (a.b)" },
      { book: "ref", file: "x.md", chapter: "Commands", heading: null, heading_index: null, snippet: "no match" },
    ],
    total: 350,
  };

  it("waits 250 ms, needs two characters, and shows the count and marked snippets", async () => {
    start({ books_search: () => HITS });
    await settle();
    const box = screen.getByRole("textbox", { name: "Search the manuals" });
    fireEvent.change(box, { target: { value: " m" } });
    await settle(1000);
    expect(shell.calls.filter((c) => c.cmd === "books_search")).toHaveLength(0);
    fireEvent.change(box, { target: { value: "mes" } });
    await settle(100);
    fireEvent.change(box, { target: { value: "mesh " } });
    await settle(249);
    expect(shell.calls.filter((c) => c.cmd === "books_search")).toHaveLength(0);
    await settle(1);
    expect(shell.calls.filter((c) => c.cmd === "books_search").map((c) => c.args)).toEqual([{ query: "mesh", limit: 200 }]);
    expect(screen.getByText("First 2 of 350 matches")).toBeInTheDocument();
    expect([...document.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["mesh", "Mesh"]);
    expect(screen.getByRole("button", { name: /Reference · Commands/ })).toBeInTheDocument();

    // An answer to an older text is not shown.
    fireEvent.change(box, { target: { value: "mesh x" } });
    expect(screen.queryByText("First 2 of 350 matches")).toBeNull();
    fireEvent.keyDown(box, { key: "Escape" });
    expect(box).toHaveValue("");
  });

  it("a hit in the shown chapter moves without fetching; a hit elsewhere fetches", async () => {
    start({ books_search: () => HITS });
    await settle();
    fireEvent.change(screen.getByRole("textbox", { name: "Search the manuals" }), { target: { value: "mesh" } });
    await settle(250);
    fireEvent.click(screen.getByRole("button", { name: /User Guide · Results/ }));
    await settle();
    expect(chapterCalls()).toEqual(["guide/intro.md"]);
    fireEvent.click(screen.getByRole("button", { name: /Reference · Commands/ }));
    await settle();
    expect(chapterCalls()).toEqual(["guide/intro.md", "ref/x.md"]);
    // The search stays after a hit is opened.
    expect(screen.getByText("First 2 of 350 matches")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(screen.getByRole("button", { name: /Reference/ })).toHaveAttribute("aria-expanded", "true");
  });
});
