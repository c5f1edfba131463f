// The input area under the transcript. It holds no state of its own: the
// chat page owns the text, the images and the recorder.
import { useLayoutEffect, useRef, type ClipboardEvent, type DragEvent, type KeyboardEvent, type RefObject } from "react";
import { ArrowUpIcon, AudioWaveformIcon, Loader2Icon, MicIcon, PlusIcon, SquareIcon, XIcon } from "lucide-react";
import { WithTooltip } from "@/components/ui/tooltip";
import { useToastClearance } from "@/lib/toastClearance";
import { cn } from "@/lib/utils";
import { formatClock } from "@/lib/format";
import { MAX_IMAGES } from "./images";
import { imageFiles } from "./prepareImage";

export const PLACEHOLDER = "Ask about the open QUORIN project…";
export const PLACEHOLDER_CALCULATING = "QUORIN is calculating; you can still ask questions…";
export const DISCLAIMER = "Quorin Desk can make mistakes. Review change sets before you apply them.";
export const ATTACH_LABEL = "Attach image";
export const ATTACH_TOOLTIP = "Attach image (or paste / drop a screenshot)";
export const VOICE_LABEL = "Voice input";
export const VOICE_TOOLTIP = "Voice input (Windows voice typing, Win+H)";
export const DICTATE_LABEL = "Online voice recognition";
export const DICTATE_TOOLTIP = "Online voice recognition: click, speak (up to 2 minutes), click again";
export const DICTATE_STOP_LABEL = "Stop recording";
export const DICTATE_STOP_TOOLTIP = "Click to stop and transcribe";

const MIN_HEIGHT = 36; // 2.25rem
const MAX_HEIGHT = 192; // 12rem

export interface ComposerProps {
  text: string;
  onTextChange: (text: string) => void;
  images: string[];
  onRemoveImage: (index: number) => void;
  onAttach: (files: File[]) => void;
  sending: boolean;
  calculating: boolean;
  recording: boolean;
  recordSeconds: number;
  transcribing: boolean;
  onToggleRecording: () => void;
  /** Whether the system has voice typing; without it the button is left out. */
  voiceTyping: boolean;
  onVoiceTyping: () => void;
  onSend: () => void;
  onStop: () => void;
  textBox: RefObject<HTMLTextAreaElement | null>;
}

const roundIcon =
  "inline-flex size-8 shrink-0 items-center justify-center rounded-full text-muted-foreground transition-colors hover:bg-accent hover:text-foreground disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-4";

export function Composer(props: ComposerProps) {
  const { text, images, sending, recording, transcribing, textBox } = props;
  const picker = useRef<HTMLInputElement>(null);
  const area = useRef<HTMLDivElement>(null);
  useToastClearance(area);
  const canSend = text.trim() !== "" || images.length > 0;

  // Grows with its text between one line and 12rem, then scrolls.
  useLayoutEffect(() => {
    const box = textBox.current;
    if (!box) return;
    box.style.height = "auto";
    box.style.height = `${Math.min(MAX_HEIGHT, Math.max(MIN_HEIGHT, box.scrollHeight))}px`;
  }, [text, textBox]);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    if (!sending) props.onSend();
  };
  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = imageFiles(e.clipboardData?.items);
    if (files.length === 0) return;
    e.preventDefault();
    props.onAttach(files);
  };
  const onDragOver = (e: DragEvent) => {
    if (Array.from(e.dataTransfer.types).includes("Files")) e.preventDefault();
  };
  const onDrop = (e: DragEvent) => {
    const files = imageFiles(e.dataTransfer.files);
    if (files.length === 0) return;
    e.preventDefault();
    props.onAttach(files);
  };

  return (
    <div ref={area} className="shrink-0 px-4 pt-2 pb-2">
      <div className="mx-auto w-full max-w-3xl">
        <div
          className="rounded-2xl border bg-background shadow-xs transition-colors focus-within:border-ring dark:bg-input/30"
          onDragOver={onDragOver}
          onDrop={onDrop}
        >
          {images.length > 0 && (
            <div className="flex flex-wrap gap-2 px-3 pt-3">
              {images.map((src, i) => (
                <div key={i} className="relative">
                  <img src={src} alt="Image to send" className="h-16 max-w-32 rounded-md border object-cover" />
                  <button
                    type="button"
                    aria-label="Remove image"
                    onClick={() => props.onRemoveImage(i)}
                    className="absolute -top-1.5 -right-1.5 inline-flex size-5 items-center justify-center rounded-full border bg-background text-muted-foreground shadow-xs hover:text-foreground"
                  >
                    <XIcon className="size-3" />
                  </button>
                </div>
              ))}
            </div>
          )}
          <div className="flex items-end gap-1 p-1.5">
            <WithTooltip label={ATTACH_TOOLTIP}>
              <button
                type="button"
                aria-label={ATTACH_LABEL}
                className={roundIcon}
                disabled={sending || images.length >= MAX_IMAGES}
                onClick={() => picker.current?.click()}
              >
                <PlusIcon />
              </button>
            </WithTooltip>
            <input
              ref={picker}
              type="file"
              accept="image/*"
              multiple
              hidden
              data-testid="image-picker"
              onChange={(e) => {
                const files = imageFiles(e.target.files);
                e.target.value = "";
                props.onAttach(files);
              }}
            />
            <textarea
              ref={textBox}
              rows={1}
              value={text}
              aria-label="Message"
              placeholder={props.calculating ? PLACEHOLDER_CALCULATING : PLACEHOLDER}
              onChange={(e) => props.onTextChange(e.target.value)}
              onKeyDown={onKeyDown}
              onPaste={onPaste}
              className="min-h-9 flex-1 resize-none overflow-y-auto bg-transparent px-2 py-2 text-sm leading-5 outline-none placeholder:text-muted-foreground"
              style={{ maxHeight: MAX_HEIGHT }}
            />
            {props.voiceTyping && (
              <WithTooltip label={VOICE_TOOLTIP}>
                <button
                  type="button"
                  aria-label={VOICE_LABEL}
                  className={roundIcon}
                  disabled={sending}
                  onClick={props.onVoiceTyping}
                >
                  <MicIcon />
                </button>
              </WithTooltip>
            )}
            <WithTooltip label={recording ? DICTATE_STOP_TOOLTIP : DICTATE_TOOLTIP}>
              <button
                type="button"
                aria-label={recording ? DICTATE_STOP_LABEL : DICTATE_LABEL}
                className={cn(
                  roundIcon,
                  recording && "w-auto gap-1.5 bg-destructive/10 px-2.5 text-destructive hover:bg-destructive/15 hover:text-destructive",
                )}
                disabled={sending || transcribing}
                onClick={props.onToggleRecording}
              >
                {transcribing ? (
                  <Loader2Icon className="animate-spin" />
                ) : (
                  <AudioWaveformIcon className={cn(recording && "animate-pulse")} />
                )}
                {recording && <span className="text-xs tabular-nums">{formatClock(props.recordSeconds)}</span>}
              </button>
            </WithTooltip>
            {sending ? (
              <WithTooltip label="Stop">
                <button
                  type="button"
                  aria-label="Stop"
                  onClick={props.onStop}
                  className="inline-flex size-8 shrink-0 items-center justify-center rounded-full bg-primary text-primary-foreground hover:bg-primary/90"
                >
                  <SquareIcon className="size-3 fill-current" />
                </button>
              </WithTooltip>
            ) : (
              <WithTooltip label="Send (Enter)">
                <button
                  type="button"
                  aria-label="Send"
                  disabled={!canSend}
                  onClick={props.onSend}
                  className="inline-flex size-8 shrink-0 items-center justify-center rounded-full bg-primary text-primary-foreground hover:bg-primary/90 disabled:pointer-events-none disabled:opacity-40"
                >
                  <ArrowUpIcon className="size-4" />
                </button>
              </WithTooltip>
            )}
          </div>
        </div>
        <p className="mt-1.5 text-center text-xs text-muted-foreground select-none">{DISCLAIMER}</p>
      </div>
    </div>
  );
}
