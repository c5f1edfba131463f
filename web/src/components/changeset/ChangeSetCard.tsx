// One change set: its operations with status and read-back, and the actions
// its state allows. The card keeps no copy of the set; the host changes it.
import { memo, useState, type ComponentType } from "react";
import {
  AlertTriangleIcon, BanIcon, CheckCircle2Icon, ChevronRightIcon, CircleDashedIcon, CrosshairIcon,
  HelpCircleIcon, Loader2Icon, SkipForwardIcon, XCircleIcon,
} from "lucide-react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/collapsible";
import { WithTooltip } from "@/components/ui/tooltip";
import { changesetHighlight } from "@/lib/commands";
import { errorText } from "@/lib/errors";
import { notify } from "@/lib/toast";
import { cn } from "@/lib/utils";
import { formatValue } from "@/lib/format";
import type { ChangeSet, Operation, OpStatus, SetState } from "@/lib/types";
import { useElapsed } from "@/lib/useElapsed";
import { isLongRunning, type Check } from "./operation";

export const APPLY_ALL = "Apply all";
export const REJECT = "Reject";
export const REVERIFY = "Re-verify";
export const UNDO = "Undo";
export const REVERIFY_TOOLTIP = "Read the applied values back from QUORIN again";
export const UNDO_TOOLTIP = "Propose a change set that reverses this one";
export const HIGHLIGHT = "Highlight in QUORIN";
export const HIGHLIGHT_FAILED = "Could not highlight in QUORIN";
export const IRREVERSIBLE_NOTE = "Includes a deletion that cannot be undone.";
export const SAFE_NOTE = "Nothing is written to QUORIN until you apply.";

const STATUS: Record<OpStatus, { label: string; icon: ComponentType<{ className?: string }>; colour: string }> = {
  proposed: { label: "Proposed", icon: CircleDashedIcon, colour: "text-muted-foreground" },
  applying: { label: "Applying", icon: Loader2Icon, colour: "text-sky-600 dark:text-sky-400" },
  verified: { label: "Verified", icon: CheckCircle2Icon, colour: "text-green-600 dark:text-green-500" },
  mismatch: { label: "Mismatch", icon: AlertTriangleIcon, colour: "text-amber-600 dark:text-amber-500" },
  unverifiable: { label: "Not verified", icon: HelpCircleIcon, colour: "text-amber-600 dark:text-amber-500" },
  failed: { label: "Failed", icon: XCircleIcon, colour: "text-destructive" },
  skipped: { label: "Skipped", icon: SkipForwardIcon, colour: "text-muted-foreground" },
  rejected: { label: "Rejected", icon: BanIcon, colour: "text-muted-foreground" },
};

const SET_BADGE: Record<SetState, { label: string; variant: "secondary" | "outline" }> = {
  pending: { label: "Awaiting review", variant: "secondary" },
  applying: { label: "Applying…", variant: "outline" },
  applied: { label: "Applied", variant: "outline" },
  rejected: { label: "Rejected", variant: "outline" },
};

export interface ChangeSetCardProps {
  changeSet: ChangeSet;
  busy: boolean;
  applyBusy?: boolean;
  onApply?: (set: ChangeSet) => void;
  onReject?: (set: ChangeSet) => void;
  onVerify: (set: ChangeSet) => Promise<unknown>;
  onUndo: (set: ChangeSet) => Promise<unknown>;
}

/** The header's muted part: "· 3 operations · project “Board”". */
export function headerText(set: ChangeSet): string {
  const n = set.operations.length;
  let text = `· ${n} operation${n === 1 ? "" : "s"}`;
  if (set.project) text += ` · project “${set.project}”`;
  return text;
}

function isUndoable(op: Operation): boolean {
  const u = op.undo;
  return u !== undefined && u !== null && u !== false && u !== 0 && u !== "";
}

function selectorOf(op: Operation): string | undefined {
  const preview = op.preview as { target?: { selector?: unknown } } | null | undefined;
  const sel = preview && typeof preview === "object" ? preview.target?.selector : undefined;
  if (sel === undefined || sel === null || sel === "") return undefined;
  return typeof sel === "string" ? sel : JSON.stringify(sel);
}

function checksOf(op: Operation): Check[] {
  return Array.isArray(op.checks) ? (op.checks.filter((c) => c !== null && typeof c === "object") as Check[]) : [];
}

function ReadbackList({ checks }: { checks: Check[] }) {
  const failing = checks.filter((c) => c.ok !== true).length;
  // Back to the default whenever the number of checks not passed changes.
  const [view, setView] = useState({ failing, open: failing > 0 });
  if (view.failing !== failing) setView({ failing, open: failing > 0 });
  const open = view.failing === failing ? view.open : failing > 0;
  return (
    <Collapsible open={open} onOpenChange={(o) => setView({ failing, open: o })} className="mt-1">
      <CollapsibleTrigger className="group flex items-center gap-1 text-xs text-muted-foreground hover:text-foreground">
        <ChevronRightIcon className="size-3 transition-transform group-data-[state=open]:rotate-90" />
        {`Readback: ${checks.length - failing}/${checks.length} checks passed`}
      </CollapsibleTrigger>
      <CollapsibleContent>
        <ul className="mt-1 space-y-0.5 pl-4 text-xs select-text">
          {checks.map((c, i) => (
            <li key={i} className="flex min-w-0 items-baseline gap-1.5">
              {c.ok === true ? (
                <span className="text-green-600 dark:text-green-500">✓</span>
              ) : c.ok === false ? (
                <span className="text-destructive">✗</span>
              ) : (
                <span className="text-amber-600 dark:text-amber-500">?</span>
              )}
              <span className="shrink-0 text-muted-foreground">{formatValue(c.item)}</span>
              <span className="min-w-0 truncate">
                {formatValue(c.actual)}
                {c.ok === false && ` (expected ${formatValue(c.expected)})`}
                {c.note !== undefined && c.note !== null && c.note !== "" && ` — ${formatValue(c.note)}`}
              </span>
            </li>
          ))}
        </ul>
      </CollapsibleContent>
    </Collapsible>
  );
}

function StatusMark({ op }: { op: Operation }) {
  const s = STATUS[op.status] ?? STATUS.proposed;
  const running = op.status === "applying" && isLongRunning(op);
  const clock = useElapsed(running);
  const Icon = s.icon;
  return (
    <span className={cn("flex shrink-0 items-center gap-1 text-xs whitespace-nowrap", s.colour)}>
      <Icon className={cn("size-3.5", op.status === "applying" && "animate-spin")} />
      {running ? `Running · ${clock}` : s.label}
    </span>
  );
}

function OperationRow({ set, op }: { set: ChangeSet; op: Operation }) {
  const [highlighting, setHighlighting] = useState(false);
  const selector = selectorOf(op);
  const checks = checksOf(op);
  const highlight = async () => {
    setHighlighting(true);
    try {
      await changesetHighlight(set.id, op.index);
    } catch (error) {
      notify.error(HIGHLIGHT_FAILED, errorText(error));
    } finally {
      setHighlighting(false);
    }
  };
  return (
    <li className="flex gap-3 px-3 py-2">
      <span className="w-5 shrink-0 pt-px text-right text-xs text-muted-foreground tabular-nums">{op.index + 1}</span>
      <div className="min-w-0 flex-1">
        <div className="select-text">{op.summary}</div>
        {op.warnings?.map((w, i) => (
          <div key={i} className="mt-0.5 flex items-start gap-1 text-xs text-amber-600 select-text dark:text-amber-500">
            <AlertTriangleIcon className="mt-0.5 size-3 shrink-0" />
            <span>{w}</span>
          </div>
        ))}
        {op.error && <div className="mt-0.5 text-xs text-destructive select-text">{op.error}</div>}
        {checks.length > 0 && <ReadbackList checks={checks} />}
      </div>
      <StatusMark op={op} />
      {selector !== undefined && (
        <WithTooltip label={HIGHLIGHT}>
          <Button
            variant="ghost"
            size="icon-xs"
            aria-label={HIGHLIGHT}
            disabled={highlighting}
            onClick={() => void highlight()}
            className="text-muted-foreground/60 hover:text-foreground"
          >
            <CrosshairIcon />
          </Button>
        </WithTooltip>
      )}
    </li>
  );
}

function ChangeSetCardImpl({ changeSet: set, busy, applyBusy = busy, onApply, onReject, onVerify, onUndo }: ChangeSetCardProps) {
  const [action, setAction] = useState<"verify" | "undo" | null>(null);
  const badge = SET_BADGE[set.state] ?? SET_BADGE.pending;
  const run = async (which: "verify" | "undo") => {
    setAction(which);
    try {
      await (which === "verify" ? onVerify : onUndo)(set);
    } catch {
      // The host shows its own errors.
    } finally {
      setAction(null);
    }
  };
  const reversible = set.operations.every((op) => op.reversible === true);
  const undoable = set.operations.some(isUndoable);
  const footerDisabled = busy || action !== null;
  return (
    <section
      aria-label="Change set"
      className="rounded-lg border bg-card text-sm text-card-foreground shadow-xs select-none"
      data-state={set.state}
    >
      <header className="flex items-center gap-1.5 border-b px-3 py-2">
        <span className="font-medium">Change set</span>
        <span className="min-w-0 truncate text-muted-foreground">{headerText(set)}</span>
        <Badge variant={badge.variant} className="ml-auto shrink-0">
          {badge.label}
        </Badge>
      </header>
      <ul className="divide-y">
        {set.operations.map((op) => (
          <OperationRow key={op.index} set={set} op={op} />
        ))}
      </ul>
      {set.state === "pending" && onApply && onReject && (
        <footer className="flex flex-wrap items-center gap-2 border-t px-3 py-2">
          <Button size="sm" disabled={applyBusy} onClick={() => onApply(set)}>
            {APPLY_ALL}
          </Button>
          <Button size="sm" variant="outline" disabled={applyBusy} onClick={() => onReject(set)}>
            {REJECT}
          </Button>
          <span className="ml-auto text-xs text-muted-foreground">{reversible ? SAFE_NOTE : IRREVERSIBLE_NOTE}</span>
        </footer>
      )}
      {set.state === "applied" && (
        <footer className="flex items-center gap-2 border-t px-3 py-2">
          <WithTooltip label={REVERIFY_TOOLTIP}>
            <Button size="sm" variant="outline" disabled={footerDisabled} onClick={() => void run("verify")}>
              {action === "verify" && <Loader2Icon className="animate-spin" />}
              {REVERIFY}
            </Button>
          </WithTooltip>
          {undoable && (
            <WithTooltip label={UNDO_TOOLTIP}>
              <Button size="sm" variant="outline" disabled={footerDisabled} onClick={() => void run("undo")}>
                {action === "undo" && <Loader2Icon className="animate-spin" />}
                {UNDO}
              </Button>
            </WithTooltip>
          )}
        </footer>
      )}
    </section>
  );
}

export const ChangeSetCard = memo(ChangeSetCardImpl);
