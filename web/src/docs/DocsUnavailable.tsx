import { BookOpenIcon } from "lucide-react";
import { PageHeader } from "@/components/ui/page-header";
import { TEXTS } from "./texts";

/** The whole page when the manuals cannot be listed, with where they come from. */
export function DocsUnavailable({ error }: { error: string }) {
  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={BookOpenIcon} title="Docs" />
      <div className="mx-auto mt-16 flex max-w-md flex-col gap-2 px-6 text-sm text-muted-foreground">
        <p className="font-medium text-foreground">{TEXTS.unavailable}</p>
        <p className="app-selectable">{error}</p>
        <p>
          Developers: the documentation project's build script converts the PDF manuals and copies them to{" "}
          <code className="rounded bg-muted px-1 py-0.5 font-mono text-xs">runtime/books/</code>.
        </p>
      </div>
    </div>
  );
}
