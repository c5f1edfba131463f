// Renders top-level markdown nodes as the renderer renders a whole text:
// the same conversion to HTML nodes, raw HTML kept as its text, addresses
// passed through the same transform, the same elements. The nodes come from
// the split's own parse, so a block is parsed once.
import type { Root as HastRoot } from "hast";
import { toJsxRuntime, type Components as JsxComponents } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import type { Root } from "mdast";
import type { ReactElement } from "react";
import type { Components, UrlTransform } from "react-markdown";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import remarkRehype from "remark-rehype";
import { unified } from "unified";
import { visit } from "unist-util-visit";
import type { Block } from "./blocks";

// The renderer's own setting: raw HTML travels on, to be turned into text.
const toHast = unified().use(remarkRehype, { allowDangerousHtml: true }).freeze();

export function renderNodes(block: Block, components: Components, urlTransform: UrlTransform): ReactElement {
  const root: Root = { type: "root", children: block.nodes };
  const tree = toHast.runSync(root) as HastRoot;
  visit(tree, (node, index, parent) => {
    if (node.type === "raw" && parent && typeof index === "number") {
      parent.children[index] = { type: "text", value: node.value };
      return index;
    }
    if (node.type === "element") {
      for (const key in urlAttributes) {
        if (Object.hasOwn(urlAttributes, key) && Object.hasOwn(node.properties, key)) {
          const test = urlAttributes[key];
          if (test === null || test.includes(node.tagName)) {
            node.properties[key] = urlTransform(String(node.properties[key] || ""), key, node);
          }
        }
      }
    }
  });
  return toJsxRuntime(tree, {
    Fragment,
    components: components as Partial<JsxComponents>,
    ignoreInvalidStyle: true,
    jsx,
    jsxs,
    passKeys: true,
    passNode: true,
  });
}
