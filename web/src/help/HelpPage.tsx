// The Help page: the built-in user help, or the developer document that the
// program hands out for the developer code.
import { CircleHelpIcon } from "lucide-react";
import { useEffect, useState } from "react";
import { MarkdownView } from "@/components/markdown/MarkdownView";
import { PageHeader } from "@/components/ui/page-header";
import { ScrollArea } from "@/components/ui/scroll-area";
import { helpArchitecture } from "@/lib/commands";
import { useDebugKey } from "@/lib/debugKey";
import { errorText } from "@/lib/errors";
import { helpPages, type HelpPageId } from "@/lib/helpPages";
import { diagrams } from "./diagrams";
import usageText from "./usage.md?raw";
import { useLiveEffect } from "@/lib/mounted";

export interface HelpPageProps {
  page: HelpPageId;
  /** Called when the shown document is no longer offered (the developer code was removed). */
  onOpenHelp: (id: HelpPageId) => void;
}

export const USAGE_TEXT: string = usageText;

/** The document shown for a request: a gated document without its code gives the user help. */
export function shownHelpPage(page: HelpPageId, unlocked: boolean): HelpPageId {
  const entry = helpPages.find((p) => p.id === page);
  return entry?.developer && !unlocked ? "usage" : page;
}

export function HelpPage({ page, onOpenHelp }: HelpPageProps) {
  const { value: key, unlocked } = useDebugKey();
  const shown = shownHelpPage(page, unlocked);
  // The root learns the replacement, so entering the code again does not bring the old document back.
  useEffect(() => {
    if (shown !== page) onOpenHelp(shown);
  }, [shown, page, onOpenHelp]);
  const label = helpPages.find((p) => p.id === shown)?.label;
  const developerText = useDeveloperText(shown === "architecture", key);
  const content = shown === "architecture" ? developerText : USAGE_TEXT;

  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={CircleHelpIcon} title={label ? `Help · ${label}` : "Help"} />
      {/* A fresh scroll area per document: every document opens at its top. */}
      <ScrollArea key={shown} className="min-h-0 flex-1">
        <div className="app-selectable mx-auto max-w-[48rem] p-4 min-[560px]:p-6">
          <MarkdownView content={content} images={diagrams} />
        </div>
      </ScrollArea>
    </div>
  );
}

/** The developer text, asked for each time it is shown and on every change of the key. */
function useDeveloperText(active: boolean, key: string): string {
  const [text, setText] = useState("");
  useLiveEffect((live) => {
    if (!active) return;
    helpArchitecture(key).then(
      (answer) => {
        if (live()) setText(typeof answer === "string" ? answer : "");
      },
      (error) => {
        if (live()) setText(errorText(error));
      },
    );
  }, [active, key]);
  // The text starts empty each time the document becomes the shown one.
  const [wasActive, setWasActive] = useState(active);
  if (wasActive !== active) {
    setWasActive(active);
    if (active) setText("");
  }
  return active ? text : "";
}
