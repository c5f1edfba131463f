// One manual chapter as Markdown: common extensions, no TeX, raw HTML shown
// as text. Headings carry their outline ids; images resolve against the book.
import { memo, useMemo, useState, type ComponentProps, type ReactNode, type SyntheticEvent } from "react";
import Markdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { booksUrl } from "@/shell";
import { blankPageLines, bookImageAddress, type OutlineEntry } from "./outline";

/** The attribute that marks a heading for scroll tracking. */
export const HEADING_MARKER = "data-docs-heading";

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

// Raw HTML of a chapter is never interpreted: it becomes the text it is.
function remarkHtmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === "html") node.type = "text";
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

const REMARK_PLUGINS = [remarkGfm, remarkHtmlAsText];

/** An image shown at half its natural size (formulas and equations are drawn at twice their size). */
function HalfSizeImage({ className, ...props }: ComponentProps<"img">) {
  const [width, setWidth] = useState<number | undefined>(undefined);
  const onLoad = (e: SyntheticEvent<HTMLImageElement>) => setWidth(e.currentTarget.naturalWidth / 2);
  return (
    <img
      {...props}
      onLoad={onLoad}
      style={width === undefined ? { visibility: "hidden" } : { width, maxWidth: "none" }}
      className={`${className ?? ""} dark:invert`}
    />
  );
}

function headingLine(node: unknown): number | undefined {
  return (node as { position?: { start?: { line?: number } } } | undefined)?.position?.start?.line;
}

const HEADING_CLASS = [
  "text-[1.5rem]",
  "text-[1.25rem] border-b pb-1",
  "text-[1.125rem]",
  "text-[1rem]",
  "text-[0.875rem]",
  "text-[0.875rem]",
];

export interface ChapterViewProps {
  book: string;
  text: string;
  outline: readonly OutlineEntry[];
}

export const ChapterView = memo(function ChapterView({ book, text, outline }: ChapterViewProps) {
  const shown = useMemo(() => blankPageLines(text), [text]);

  const components = useMemo<Components>(() => {
    const byLine = new Map(outline.map((e) => [e.line, e]));
    const heading = (level: number) =>
      function Heading({ node, children }: { node?: unknown; children?: ReactNode }) {
        const Tag = `h${level}` as "h1";
        const line = headingLine(node);
        const entry = line === undefined ? undefined : byLine.get(line);
        const marker = entry ? { [HEADING_MARKER]: "" } : {};
        return (
          <Tag
            id={entry?.id}
            {...marker}
            className={`mt-8 mb-3 flex scroll-mt-6 items-baseline gap-3 font-semibold first:mt-0 ${HEADING_CLASS[level - 1]}`}
          >
            <span className="min-w-0 flex-1">{children}</span>
            {entry?.page != null && (
              <span className="shrink-0 text-xs font-normal text-muted-foreground">p. {entry.page}</span>
            )}
          </Tag>
        );
      };
    return {
      h1: heading(1),
      h2: heading(2),
      h3: heading(3),
      h4: heading(4),
      h5: heading(5),
      h6: heading(6),
      p: ({ children }) => <p className="my-4">{children}</p>,
      ul: ({ children }) => <ul className="my-4 list-disc pl-6">{children}</ul>,
      ol: ({ children, start }) => (
        <ol start={start} className="my-4 list-decimal pl-6">
          {children}
        </ol>
      ),
      li: ({ children }) => <li className="my-1">{children}</li>,
      strong: ({ children }) => <strong className="font-semibold">{children}</strong>,
      code: ({ children }) => <code className="rounded bg-muted px-1 py-0.5 font-mono text-[0.85em]">{children}</code>,
      pre: ({ children }) => <pre className="my-4 overflow-x-auto whitespace-pre">{children}</pre>,
      a: ({ href, children }) => (
        <a href={href} target="_blank" rel="noreferrer noopener" className="text-primary underline underline-offset-2">
          {children}
        </a>
      ),
      table: ({ children }) => (
        <div className="my-4 overflow-x-auto rounded-md border">
          <table className="w-full border-collapse text-[13px]">{children}</table>
        </div>
      ),
      thead: ({ children }) => <thead className="bg-muted">{children}</thead>,
      tr: ({ children }) => <tr className="border-b last:border-b-0 even:bg-muted/50">{children}</tr>,
      th: ({ children, style }) => (
        <th style={style} className="px-3 py-2 text-left align-bottom font-semibold">
          {children}
        </th>
      ),
      td: ({ children, style }) => (
        <td style={style} className="min-w-[6rem] px-3 py-2 align-top">
          {children}
        </td>
      ),
      blockquote: ({ children }) => <blockquote className="my-4 border-l-2 pl-4 text-muted-foreground">{children}</blockquote>,
      hr: () => <hr className="my-6" />,
      img: ({ src, alt }) => {
        if (typeof src !== "string" || src === "") return null;
        const text = alt ?? "";
        if (text === "formula") return <HalfSizeImage src={src} alt="" className="inline align-middle" />;
        if (text.startsWith("equation")) {
          const label = text.slice("equation".length).trim();
          return (
            <span className="my-4 flex items-center gap-4">
              <span className="flex min-w-0 flex-1 justify-center overflow-x-auto">
                <HalfSizeImage src={src} alt="" />
              </span>
              {label !== "" && <span className="shrink-0 text-sm text-muted-foreground">{label}</span>}
            </span>
          );
        }
        return (
          <img
            src={src}
            alt={text}
            loading="lazy"
            className="my-4 block max-w-full rounded-md border bg-white"
          />
        );
      },
    };
  }, [outline]);

  const urlTransform = useMemo(
    () => (url: string, key: string) => {
      // The same URL policy as every other rendered text.
      const safe = defaultUrlTransform(url);
      if (safe === "") return "";
      return key === "src" ? bookImageAddress(book, safe, booksUrl) : safe;
    },
    [book],
  );

  return (
    <div className="text-[15px] leading-7">
      <Markdown remarkPlugins={REMARK_PLUGINS} components={components} urlTransform={urlTransform}>
        {shown}
      </Markdown>
    </div>
  );
});
