import { Button } from "@/components/ui/button";
import { TEXTS } from "./texts";

/** In the reading column when a chapter could not be loaded, with a way to ask again. */
export function ChapterFailed({ error, onRetry }: { error: string; onRetry: () => void }) {
  return (
    <div role="alert" className="mx-auto mt-16 flex max-w-md flex-col items-start gap-3 px-6 text-sm text-muted-foreground">
      <p className="font-medium text-foreground">{TEXTS.chapterFailed}</p>
      <p className="app-selectable">{error}</p>
      <Button variant="outline" size="sm" onClick={onRetry}>
        {TEXTS.tryAgain}
      </Button>
    </div>
  );
}
