// Help › About Quorin Desk.
import { useState } from "react";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import { getSettings, openWebsite } from "@/lib/commands";
import { errorText } from "@/lib/errors";
import { useLiveEffect } from "@/lib/mounted";
import { Logo } from "@/lib/theme";
import { notify } from "@/lib/toast";
import { getVersion } from "../shell";

export const ABOUT_DESCRIPTION = "An AI assistant for QUORIN.";
export const TOAST_COPIED = "Version info copied";

export interface AboutDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/** The text "Copy version info" puts on the clipboard. */
export function versionInfo(version: string | null): string {
  return `Quorin Desk ${version ?? ""}`.trim();
}

export function AboutDialog({ open, onOpenChange }: AboutDialogProps) {
  // The last version read stays while the page lives; every opening reads it again.
  const [version, setVersion] = useState<string | null>(null);
  // A build that names no web site gets no link to one; until the program
  // has said so, none is offered.
  const [website, setWebsite] = useState(false);

  useLiveEffect((live) => {
    if (!open) return;
    getSettings().then(
      (answer) => {
        if (live()) setWebsite(answer?.website === true);
      },
      () => {
        if (live()) setWebsite(false);
      },
    );
    getVersion().then(
      (v) => {
        if (live()) setVersion(typeof v === "string" && v !== "" ? v : null);
      },
      () => {
        if (live()) setVersion(null);
      },
    );
  }, [open]);

  const visit = () => {
    openWebsite().catch((error) => notify.error(errorText(error)));
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(versionInfo(version));
      notify.success(TOAST_COPIED);
    } catch (error) {
      notify.error(errorText(error));
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-[384px]">
        <div className="flex flex-col items-center gap-2 text-center">
          <div className="flex size-16 items-center justify-center rounded-xl bg-secondary">
            <Logo size={36} />
          </div>
          <DialogTitle className="mt-2 text-xl font-semibold">Quorin Desk</DialogTitle>
          <p className="app-selectable text-sm text-muted-foreground">{`Version ${version ?? "—"}`}</p>
          <DialogDescription className="text-sm">{ABOUT_DESCRIPTION}</DialogDescription>
          <div className="mt-4 flex justify-center gap-2">
            {website && (
              <Button variant="secondary" onClick={visit}>
                Visit website
              </Button>
            )}
            <Button onClick={() => void copy()}>Copy version info</Button>
          </div>
        </div>
      </DialogContent>
    </Dialog>
  );
}
