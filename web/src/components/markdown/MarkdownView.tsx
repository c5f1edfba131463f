// Markdown with the GitHub extensions and TeX math, as every assistant answer
// and the Help page's texts are shown. Raw HTML stays literal text, and
// addresses outside the usual web schemes are emptied.
import { Fragment, memo, useEffect, useMemo, useRef, useState } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";
import type { Element, ElementContent } from "hast";
import { CheckIcon, CopyIcon } from "lucide-react";
import { notify } from "@/lib/toast";
import { cn } from "@/lib/utils";
import { BlockSplitter, remarkPlugins, type Block } from "./blocks";
import { renderNodes } from "./render";
import { MATH_ERROR_COLOR, typesetMath } from "./math";

export const COPY_LABEL = "Copy";
export const COPIED_TOAST = "Copied";
export const COPY_FAILED_TOAST = "Copy failed";
const COPIED_MS = 2000;

export interface MarkdownViewProps {
  content: string;
  copyableCode?: boolean;
  className?: string;
  /** Image sources replaced by the page's own files. */
  images?: Record<string, string>;
  /**
   * Whether http(s) images are fetched. Answers can be steered by outside
   * text, and an image address could carry the conversation away without a
   * click, so the chat shows such images as links instead.
   */
  remoteImages?: boolean;
}

function textOf(node: ElementContent | Element): string {
  if (node.type === "text") return node.value;
  if (node.type === "element") return node.children.map(textOf).join("");
  return "";
}

function classesOf(node: Element | undefined): string[] {
  const c = node?.properties?.className;
  if (Array.isArray(c)) return c.map(String);
  return typeof c === "string" ? (c as string).split(/\s+/) : [];
}

function MathView({ tex, display }: { tex: string; display: boolean }) {
  const result = useMemo(() => typesetMath(tex, display), [tex, display]);
  const Tag = display ? "div" : "span";
  const displayClass = "my-3 max-w-full overflow-x-auto p-1 text-center";
  if ("error" in result) {
    return (
      <Tag className={display ? displayClass : undefined} style={{ color: MATH_ERROR_COLOR }} title={result.error}>
        {tex}
      </Tag>
    );
  }
  return (
    <Tag
      className={display ? displayClass : undefined}
      data-math={display ? "display" : "inline"}
      dangerouslySetInnerHTML={{ __html: result.html }}
    />
  );
}

function CopyButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      notify.success(COPIED_TOAST);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      notify.error(COPY_FAILED_TOAST);
    }
  };
  return (
    <button
      type="button"
      aria-label={COPY_LABEL}
      onClick={() => void copy()}
      className="absolute top-1.5 right-1.5 inline-flex size-7 items-center justify-center rounded-md text-muted-foreground/70 transition-colors select-none hover:bg-background/60 hover:text-foreground"
    >
      {copied ? <CheckIcon className="size-3.5" /> : <CopyIcon className="size-3.5" />}
    </button>
  );
}

function CodeBlock({ node, copyable }: { node: Element; copyable: boolean }) {
  const code = node.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
  const classes = classesOf(code);
  const raw = code ? textOf(code) : textOf(node);
  if (classes.includes("language-math")) return <MathView tex={raw.replace(/\n$/, "")} display />;
  const text = raw.replace(/\n$/, "");
  const language = classes.find((c) => c.startsWith("language-"));
  const withButton = copyable && text !== "";
  return (
    <div className="relative my-3">
      <pre
        className={cn(
          "m-0 overflow-x-auto rounded-md bg-muted p-3 font-mono text-[0.857em] leading-5",
          withButton && "pr-10",
        )}
      >
        <code className={language}>{raw}</code>
      </pre>
      {withButton && <CopyButton text={text} />}
    </div>
  );
}

function buildComponents(copyable: boolean, remoteImages: boolean): Components {
  return {
    h1: ({ children }) => <h1 className="mt-0 mb-2 text-lg font-semibold">{children}</h1>,
    h2: ({ children }) => <h2 className="mt-6 mb-2 text-base font-semibold">{children}</h2>,
    h3: ({ children }) => <h3 className="mt-4 mb-1 font-semibold">{children}</h3>,
    p: ({ children }) => <p className="my-2">{children}</p>,
    ul: ({ children, className }) => (
      <ul className={cn("my-2 list-disc pl-5", className?.includes("contains-task-list") && "list-none pl-1")}>
        {children}
      </ul>
    ),
    ol: ({ children, start }) => (
      <ol className="my-2 list-decimal pl-5" start={start}>
        {children}
      </ol>
    ),
    hr: () => <hr className="my-6 border-border" />,
    em: ({ children }) => <em className="italic">{children}</em>,
    strong: ({ children }) => <strong className="font-semibold">{children}</strong>,
    a: ({ href, children }) => (
      <a href={href} target="_blank" rel="noreferrer" className="text-primary underline underline-offset-2">
        {children}
      </a>
    ),
    img: ({ src, alt }) => {
      const source = typeof src === "string" ? src : "";
      if (!remoteImages && /^https?:/i.test(source)) {
        return (
          <a href={source} target="_blank" rel="noreferrer" className="text-primary underline underline-offset-2">
            {alt || source}
          </a>
        );
      }
      return (
        <img src={source} alt={alt ?? ""} className="my-4 h-auto w-full rounded-md border bg-white" />
      );
    },
    pre: ({ node }) => (node ? <CodeBlock node={node} copyable={copyable} /> : null),
    code: ({ node, children }) => {
      const classes = classesOf(node);
      if (classes.includes("math-inline")) return <MathView tex={node ? textOf(node) : String(children)} display={false} />;
      return <code className="rounded-sm bg-muted px-1 py-0.5 font-mono text-[0.9em]">{children}</code>;
    },
    table: ({ children }) => (
      <div className="my-3 overflow-x-auto rounded-md border">
        <table className="w-max min-w-full border-collapse text-[0.857em]">{children}</table>
      </div>
    ),
    thead: ({ children }) => <thead className="bg-muted">{children}</thead>,
    tr: ({ children }) => <tr className="even:bg-muted/40">{children}</tr>,
    th: ({ children }) => (
      <th className="border-b px-3 py-2 text-left align-top font-semibold whitespace-nowrap">{children}</th>
    ),
    td: ({ children }) => <td className="border-b px-3 py-2 text-left align-top whitespace-nowrap">{children}</td>,
  };
}

const componentSets = new Map<string, Components>();
function componentsFor(copyable: boolean, remoteImages: boolean): Components {
  const key = `${copyable}/${remoteImages}`;
  let set = componentSets.get(key);
  if (!set) componentSets.set(key, (set = buildComponents(copyable, remoteImages)));
  return set;
}

interface WholeProps {
  content: string;
  components: Components;
  urlTransform: (url: string, key: string) => string;
}

const MarkdownWhole = memo(function MarkdownWhole({ content, components, urlTransform }: WholeProps) {
  return (
    <ReactMarkdown remarkPlugins={remarkPlugins} components={components} urlTransform={urlTransform}>
      {content}
    </ReactMarkdown>
  );
});

interface BlockProps {
  block: Block;
  components: Components;
  urlTransform: (url: string, key: string) => string;
}

// A block with the same text renders the same: its nodes are not compared.
const MarkdownBlock = memo(
  function MarkdownBlock({ block, components, urlTransform }: BlockProps) {
    return renderNodes(block, components, urlTransform);
  },
  (a, b) => a.block.source === b.block.source && a.components === b.components && a.urlTransform === b.urlTransform,
);

function urlTransformFor(images: Record<string, string> | undefined) {
  return (url: string, key: string) => {
    if (key === "src" && images && Object.hasOwn(images, url)) return images[url];
    return defaultUrlTransform(url);
  };
}

function viewClass(className: string | undefined) {
  return cn("markdown-view min-w-0 text-sm leading-6 break-words", className);
}

/**
 * The text rendered in one piece by the renderer, with the view's own
 * elements: what the view must look like for every text.
 */
export function WholeMarkdownView({ content, copyableCode = false, className, images, remoteImages = false }: MarkdownViewProps) {
  return (
    <div className={viewClass(className)}>
      <MarkdownWhole
        content={content}
        components={componentsFor(copyableCode, remoteImages)}
        urlTransform={urlTransformFor(images)}
      />
    </div>
  );
}

function MarkdownViewImpl({ content, copyableCode = false, className, images, remoteImages = false }: MarkdownViewProps) {
  const urlTransform = useMemo(() => urlTransformFor(images), [images]);
  const components = componentsFor(copyableCode, remoteImages);
  // Each top-level block renders on its own, so a streaming answer parses
  // and renders again only its last block; the line break between blocks is
  // the one the renderer puts between them in a whole rendering. A text with
  // a definition renders whole, as its links reach across blocks.
  const splitter = useRef<BlockSplitter>(null);
  splitter.current ??= new BlockSplitter();
  const split = useMemo(() => splitter.current!.split(content), [content]);
  return (
    <div className={viewClass(className)}>
      {split.whole ? (
        <MarkdownWhole content={content} components={components} urlTransform={urlTransform} />
      ) : (
        split.blocks.map((block, i) => (
          <Fragment key={i}>
            {i > 0 && "\n"}
            <MarkdownBlock block={block} components={components} urlTransform={urlTransform} />
          </Fragment>
        ))
      )}
    </div>
  );
}

/** Renders again only when its text or options change. */
export const MarkdownView = memo(MarkdownViewImpl);
