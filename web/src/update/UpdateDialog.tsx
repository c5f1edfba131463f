// Help › Check for updates…: the release information and the download link.
// The program checks and verifies; the page never downloads anything itself.
import { useCallback, useEffect, useState } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { updateCheck, updateOpenDownload } from "@/lib/commands";
import { errorText } from "@/lib/errors";
import { formatDate, formatSize } from "@/lib/format";
import { useMounted } from "@/lib/mounted";
import { runWithErrorToast } from "@/lib/toast";
import type { UpdateInfo } from "@/lib/types";

export const UPDATE_TITLE = "Check for updates";
export const UPDATE_NOTE =
  "Updates are downloaded from the Quorin release server. Close Quorin Desk before you replace its folder with the new version.";
export const TOAST_DOWNLOAD_FAILED = "Could not open the download";

export interface UpdateDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function UpdateDialog({ open, onOpenChange }: UpdateDialogProps) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-[448px]">
        {/* Mounted afresh at every opening: each opening starts a new check. */}
        {open && <UpdateCheck />}
      </DialogContent>
    </Dialog>
  );
}

function UpdateCheck() {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(true);
  const mounted = useMounted();

  const check = useCallback(() => {
    setChecking(true);
    updateCheck().then(
      (answer) => {
        if (!mounted()) return;
        setInfo(answer);
        setError(null);
        setChecking(false);
      },
      (e) => {
        if (!mounted()) return;
        setInfo(null);
        setError(errorText(e));
        setChecking(false);
      },
    );
  }, []);

  useEffect(() => {
    check();
  }, [check]);

  return (
    <>
      <DialogHeader>
        <DialogTitle className="text-xl font-semibold">{UPDATE_TITLE}</DialogTitle>
        <DialogDescription className="text-xs">{UPDATE_NOTE}</DialogDescription>
      </DialogHeader>
      {checking && <p className="text-sm text-muted-foreground">Checking…</p>}
      {error !== null && <p className="text-sm text-destructive">{error}</p>}
      {info && !checking && <Release info={info} />}
      <DialogFooter>
        <Button variant="outline" disabled={checking} onClick={check}>
          Check again
        </Button>
        {info?.updateAvailable && (
          <Button onClick={() => void runWithErrorToast(updateOpenDownload, TOAST_DOWNLOAD_FAILED)}>Download</Button>
        )}
      </DialogFooter>
    </>
  );
}

function Release({ info }: { info: UpdateInfo }) {
  return (
    <div className="flex min-w-0 flex-col gap-2 text-sm">
      <div className="flex items-center gap-2">
        <span className="font-medium">
          {info.updateAvailable
            ? `Version ${info.latestVersion} is available`
            : `Quorin Desk ${info.currentVersion} is up to date`}
        </span>
        {info.upgradeRequired && <Badge variant="destructive">Please update</Badge>}
      </div>
      {info.updateAvailable && (
        <>
          <p className="text-xs text-muted-foreground">
            {`Installed: ${info.currentVersion} · Published ${formatDate(info.publishedAt)} · ${info.filename} (${formatSize(info.size)})`}
          </p>
          {info.notes !== "" && (
            <div className="app-selectable max-h-48 overflow-y-auto rounded-md border p-2 text-xs whitespace-pre-wrap">
              {info.notes}
            </div>
          )}
          <p className="app-selectable text-[11px] break-all text-muted-foreground">{`SHA-256: ${info.sha256}`}</p>
        </>
      )}
    </div>
  );
}
