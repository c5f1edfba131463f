// Every stored change set, newest first, as the program lists them. Applied
// sets can be re-verified and undone here; pending sets are decided in their
// conversation.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { HistoryIcon, MessageSquareIcon, RefreshCwIcon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { PageHeader } from "@/components/ui/page-header";
import { WithTooltip } from "@/components/ui/tooltip";
import { ChangeSetCard } from "@/components/changeset/ChangeSetCard";
import { changesetList, changesetUndo, changesetVerify } from "@/lib/commands";
import { errorText } from "@/lib/errors";
import { notify } from "@/lib/toast";
import type { ChangeSet } from "@/lib/types";

export const EMPTY_TEXT = "No changes yet. Change sets proposed in Chat appear here.";
export const LOAD_FAILED = "Could not load change sets";
export const VERIFY_FAILED = "Re-verify failed";
export const UNDO_FAILED = "Undo failed";
export const UNDO_PREPARED = "Undo prepared";
export const UNDO_PREPARED_TEXT = "Review and apply it in the conversation.";
export const REVIEW_IN_CONVERSATION = "Review in conversation";
export const OPEN_CONVERSATION = "Open conversation";

export interface ChangesPageProps {
  onOpenConversation: (id: string) => void;
}

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

export function ChangesPage({ onOpenConversation }: ChangesPageProps) {
  const [list, setList] = useState<ChangeSet[] | null>(null);

  const load = useCallback(async () => {
    try {
      setList(await changesetList());
    } catch (error) {
      setList([]);
      notify.error(LOAD_FAILED, errorText(error));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const verify = useCallback(async (set: ChangeSet) => {
    try {
      const updated = await changesetVerify(set.id);
      setList((l) => l && l.map((s) => (s.id === updated.id ? updated : s)));
    } catch (error) {
      notify.error(VERIFY_FAILED, errorText(error));
    }
  }, []);

  const undo = useCallback(
    async (set: ChangeSet) => {
      let created: ChangeSet;
      try {
        created = await changesetUndo(set.id);
      } catch (error) {
        notify.error(UNDO_FAILED, errorText(error));
        return;
      }
      toast.success(UNDO_PREPARED, {
        description: UNDO_PREPARED_TEXT,
        action: { label: "Open", onClick: () => onOpenConversation(created.conversation_id) },
      });
      await load();
    },
    [load, onOpenConversation],
  );

  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={HistoryIcon} title="Changes">
        <WithTooltip label="Reload">
          <Button variant="ghost" size="sm" onClick={() => void load()}>
            <RefreshCwIcon />
            Reload
          </Button>
        </WithTooltip>
      </PageHeader>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto flex w-full max-w-3xl flex-col gap-4 px-4 py-4">
          {list !== null && list.length === 0 && (
            <p className="py-16 text-center text-sm text-muted-foreground">{EMPTY_TEXT}</p>
          )}
          {list?.map((set) => (
            <div key={set.id} className="flex flex-col gap-1.5">
              <div className="flex items-center gap-2 text-xs text-muted-foreground">
                <span>{dateTime.format(new Date(set.created_at))}</span>
                <Button
                  variant="link"
                  size="xs"
                  className="h-auto px-0"
                  onClick={() => onOpenConversation(set.conversation_id)}
                >
                  <MessageSquareIcon />
                  {set.state === "pending" ? REVIEW_IN_CONVERSATION : OPEN_CONVERSATION}
                </Button>
              </div>
              <ChangeSetCard changeSet={set} busy={false} onVerify={verify} onUndo={undo} />
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
