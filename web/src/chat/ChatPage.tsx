// One conversation: the transcript as the assistant works, the change-set
// cards with their actions, and the composer below.
import { lazy, memo, startTransition, Suspense, useEffect, useLayoutEffect, useRef, useState } from "react";
import { AlertCircleIcon, Loader2Icon, MessageSquareIcon, SquarePenIcon } from "lucide-react";
import { warmUpMarkdown } from "@/components/markdown/warmUp";
import { Button } from "@/components/ui/button";
import { PageHeader } from "@/components/ui/page-header";
import { WithTooltip } from "@/components/ui/tooltip";
import { ChangeSetCard } from "@/components/changeset/ChangeSetCard";
import { Composer, PLACEHOLDER_CALCULATING } from "./Composer";
import { ToolLine } from "./ToolLine";
import type { ChangeSet, TranscriptItem } from "./types";
import { useRenderedFrom, useScrollAnchor } from "./longTranscript";
import { useChat } from "./useChat";
import { useElapsed } from "@/lib/useElapsed";

export const GREETING = "Ask about your QUORIN project";
export const EXAMPLES =
  "“What's in my project?” · “总热耗是多少？哪些零件没有材料？” · “Set the heatsink to Aluminum 6061 and add a max temperature goal”";
export const CALCULATING = "QUORIN is calculating · ";
export const CALCULATING_TEXT =
  "Progress is shown in QUORIN's Solver window. The results are reported here when it finishes. You can keep asking questions and copy a project meanwhile; other changes to the model wait until it is done.";
export const STOP_CALCULATION = "Stop calculation";
export const STOP_CALCULATION_TOOLTIP = "Stop the calculation and save the results so far";
export const APPLYING = "Applying changes in QUORIN…";
export const THINKING = "Thinking…";
export { PLACEHOLDER_CALCULATING };

export interface ChatPageProps {
  conversationId: string;
  onNewChat: () => void;
  onTurnFinished: () => void;
}

interface CardActions {
  busy: boolean;
  applyBusy: boolean;
  onApply: (set: ChangeSet) => void;
  onReject: (set: ChangeSet) => void;
  onVerify: (set: ChangeSet) => Promise<unknown>;
  onUndo: (set: ChangeSet) => Promise<unknown>;
}

// The markdown and math renderer is the largest part of the page's code and
// no part of its first screen: it loads after the first paint (the idle
// warm-up asks for it), and an answer that comes before shows as plain text.
const LazyMarkdownView = lazy(() =>
  import("@/components/markdown/MarkdownView").then((m) => ({ default: m.MarkdownView })),
);

function PlainAnswer({ text }: { text: string }) {
  return <div className="text-sm leading-6 break-words whitespace-pre-wrap">{text}</div>;
}

function MarkdownView({ content, copyableCode }: { content: string; copyableCode?: boolean }) {
  return (
    <Suspense fallback={<PlainAnswer text={content} />}>
      <LazyMarkdownView content={content} copyableCode={copyableCode} />
    </Suspense>
  );
}

// Finished items keep their identity in the reducer, so only the item that
// changed (usually the streaming answer) renders again.
// A stored answer far above the visible end shows as plain text until it is
// scrolled near, so a long conversation opens as fast as its last screen.
function StoredAnswer({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [shown, setShown] = useState(() => typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const el = box.current;
    if (shown || !el) return;
    const seen = new IntersectionObserver((entries) => {
      // Formatted in slices between frames: opening or scrolling never waits on it.
      if (entries.some((e) => e.isIntersecting)) startTransition(() => setShown(true));
    }, { rootMargin: "800px 0px" });
    seen.observe(el);
    return () => seen.disconnect();
  }, [shown]);
  if (shown) return <MarkdownView content={text} copyableCode />;
  return (
    <div ref={box} className="text-sm leading-6 break-words whitespace-pre-wrap">
      {text}
    </div>
  );
}

const Item = memo(function Item({ item, actions, stored }: { item: TranscriptItem; actions: CardActions; stored: boolean }) {
  switch (item.kind) {
    case "user":
      return (
        <div className="flex flex-col items-end gap-2">
          {item.images.length > 0 && (
            <div className="flex max-w-[85%] flex-wrap justify-end gap-2">
              {item.images.map((src, i) => (
                <img key={i} src={src} alt="Attached image" className="max-h-48 w-auto rounded-lg border object-contain" />
              ))}
            </div>
          )}
          {item.text !== "" && (
            <div className="max-w-[85%] rounded-2xl bg-primary px-3.5 py-2 text-sm whitespace-pre-wrap text-primary-foreground">
              {item.text}
            </div>
          )}
        </div>
      );
    case "assistant":
      return stored ? <StoredAnswer text={item.text} /> : <MarkdownView content={item.text} copyableCode />;
    case "tool":
      return <ToolLine label={item.label} status={item.status} error={item.error} />;
    case "change_set":
      return <ChangeSetCard changeSet={item.changeSet} {...actions} />;
    case "error":
      return (
        <div role="alert" className="flex items-start gap-2 rounded-md border border-destructive/50 px-3 py-2 text-sm text-destructive">
          <AlertCircleIcon className="mt-0.5 size-4 shrink-0" />
          <span className="min-w-0 break-words">{item.text}</span>
        </div>
      );
  }
});

function Working({ text }: { text: string }) {
  return (
    <div className="flex items-center gap-2 text-xs text-muted-foreground select-none">
      <Loader2Icon className="size-3.5 animate-spin" />
      {text}
    </div>
  );
}

function CalculationBanner({ stopping, onStop }: { stopping: boolean; onStop: () => void }) {
  const clock = useElapsed(true);
  return (
    <div role="status" className="flex items-start gap-3 rounded-lg border px-3 py-2.5 text-sm select-none">
      <Loader2Icon className="mt-0.5 size-4 shrink-0 animate-spin text-sky-600 dark:text-sky-400" />
      <div className="min-w-0 flex-1">
        <div className="font-medium">
          {CALCULATING}
          <span className="tabular-nums">{clock}</span>
        </div>
        <div className="mt-0.5 text-xs text-muted-foreground">{CALCULATING_TEXT}</div>
      </div>
      <WithTooltip label={STOP_CALCULATION_TOOLTIP}>
        <Button variant="outline" size="sm" disabled={stopping} onClick={onStop}>
          {stopping ? "Stopping…" : STOP_CALCULATION}
        </Button>
      </WithTooltip>
    </div>
  );
}

export function ChatPage({ conversationId, onNewChat, onTurnFinished }: ChatPageProps) {
  const chat = useChat(conversationId, onTurnFinished);
  const scroller = useRef<HTMLDivElement>(null);
  const column = useRef<HTMLDivElement>(null);
  const shownCount = useRef(0);
  const { items, tail, sending, applyRuns, applying, longRunning } = chat;
  const from = useRenderedFrom(chat.stored);
  const pin = useScrollAnchor(scroller, column);
  // The warm-up waits for the first screen to be painted.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(warmUpMarkdown);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, []);

  useLayoutEffect(() => {
    // A loaded conversation opens at its end at once; new items glide in.
    const first = shownCount.current === 0;
    shownCount.current = items.length;
    const box = scroller.current;
    box?.scrollTo?.({ top: box.scrollHeight, behavior: tail || first ? "instant" : "smooth" });
    pin();
  }, [items, tail, pin]);

  const busy = applyRuns || sending;
  const applyBusy = sending || (applyRuns && !longRunning);
  const actionsRef = useRef<CardActions | null>(null);
  if (
    !actionsRef.current ||
    actionsRef.current.busy !== busy ||
    actionsRef.current.applyBusy !== applyBusy
  ) {
    actionsRef.current = {
      busy,
      applyBusy,
      onApply: (set) => void chat.apply(set),
      onReject: (set) => void chat.reject(set),
      onVerify: chat.verify,
      onUndo: chat.undo,
    };
  }
  const actions = actionsRef.current;

  const thinking = (sending || (applyRuns && applying === undefined)) && !tail;

  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={MessageSquareIcon} title="Chat">
        <WithTooltip label="New chat (Ctrl+N)">
          <Button variant="ghost" size="sm" onClick={onNewChat}>
            <SquarePenIcon />
            New chat
          </Button>
        </WithTooltip>
      </PageHeader>
      {/* Sized by the page, never by its content: a growing answer then lays
          out only the transcript, not the whole window, in every frame. */}
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto [contain:size_layout_paint]" data-testid="transcript">
        <div ref={column} className="mx-auto flex min-h-full w-full max-w-3xl flex-col gap-3 px-4 py-4 select-text">
          {items.length === 0 ? (
            <div className="my-auto flex flex-col items-center gap-2 py-16 text-center select-none">
              <h2 className="text-lg font-semibold">{GREETING}</h2>
              <p className="text-sm text-muted-foreground">{EXAMPLES}</p>
            </div>
          ) : (
            items.slice(from).map((item, k) => {
              const i = from + k;
              // An item out of view is kept in the page (selection, copy and
              // search still find it) but is neither laid out nor painted:
              // a long conversation costs its visible screen, not its length.
              return (
                <div key={item.kind === "change_set" ? `set:${item.changeSet.id}` : i} className="transcript-item">
                  <Item item={item} actions={actions} stored={i < chat.stored} />
                </div>
              );
            })
          )}
          {longRunning && <CalculationBanner stopping={chat.stopping} onStop={() => void chat.stopCalculation()} />}
          {applying !== undefined && !longRunning && <Working text={APPLYING} />}
          {thinking && <Working text={THINKING} />}
        </div>
      </div>
      <Composer
        text={chat.text}
        onTextChange={chat.setText}
        images={chat.images}
        onRemoveImage={chat.removeImage}
        onAttach={(files) => void chat.attach(files)}
        sending={sending}
        calculating={longRunning}
        recording={chat.recording}
        recordSeconds={chat.recordSeconds}
        transcribing={chat.transcribing}
        onToggleRecording={chat.toggleRecording}
        voiceTyping={chat.voiceTypingOffered}
        onVoiceTyping={() => void chat.startVoiceTyping()}
        onSend={() => void chat.send()}
        onStop={chat.stop}
        textBox={chat.textBox}
      />
    </div>
  );
}
