// The chat page's state: the transcript, the composer's text and images, and
// the actions of the page, its composer and its cards.
import { useCallback, useRef, useState } from "react";
import {
  changesetApply, changesetReject, changesetUndo, changesetVerify, chatCancel, chatSend, sessionHistory,
  solverStop, voiceTranscribe, voiceTyping, voiceTypingCheck,
} from "@/lib/commands";
import { isLongRunning } from "@/components/changeset/operation";
import { errorText } from "@/lib/errors";
import { useLiveEffect } from "@/lib/mounted";
import { batchRoom, appendImages, TOO_MANY_IMAGES } from "./images";
import { prepareImage } from "./prepareImage";
import { applyEvent, applyingOperation, historyToItems, streamingTail, upsertChangeSet } from "./transcript";
import type { AgentEvent, ChangeSet, TranscriptItem } from "./types";
import { useRecorder } from "./useRecorder";

const FLUSH_MS = 100;

export function useChat(conversationId: string, onTurnFinished: () => void) {
  const [items, setItems] = useState<TranscriptItem[]>([]);
  // The stored items at the head of the list; their answers render when scrolled near.
  const [stored, setStored] = useState(0);
  const [sending, setSending] = useState(false);
  const [applies, setApplies] = useState(0);
  const [stopping, setStopping] = useState(false);
  const [text, setText] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [transcribing, setTranscribing] = useState(false);
  const textBox = useRef<HTMLTextAreaElement>(null);

  const finished = useRef(onTurnFinished);
  finished.current = onTurnFinished;
  // Read inside callbacks that must see the latest values without re-binding.
  const latest = useRef({ text, images, sending });
  latest.current = { text, images, sending };

  const addError = useCallback((message: string) => {
    setItems((prev) => [...prev, { kind: "error", text: message }]);
  }, []);
  // Text arrives in hundreds of small pieces a second; they are applied once
  // per frame. Any other event first applies the text before it, so the
  // order of the transcript is the order of the events.
  const queue = useRef<AgentEvent[]>([]);
  const scheduled = useRef(false);
  const flush = useCallback(() => {
    scheduled.current = false;
    const events = queue.current;
    if (events.length === 0) return;
    queue.current = [];
    setItems((prev) => events.reduce<TranscriptItem[]>(applyEvent, prev));
  }, []);
  const onEvent = useCallback(
    (event: AgentEvent) => {
      queue.current.push(event);
      if (event.type !== "delta") {
        flush();
        return;
      }
      if (scheduled.current) return;
      scheduled.current = true;
      // A hidden window may hold back its frames; the timer does not wait for them.
      requestAnimationFrame(flush);
      setTimeout(flush, FLUSH_MS);
    },
    [flush],
  );

  useLiveEffect((live) => {
    sessionHistory(conversationId).then(
      (history) => {
        if (live() && Array.isArray(history) && history.length > 0) {
          const loaded = historyToItems(history);
          // What was sent while the history was on its way comes after it;
          // it happened later and must stay in view.
          setItems((prev) => [...loaded, ...prev]);
          setStored(loaded.length);
        }
      },
      () => {},
    );
  }, [conversationId]);

  const send = useCallback(async () => {
    const { text: raw, images: pending, sending: busy } = latest.current;
    const message = raw.trim();
    if ((message === "" && pending.length === 0) || busy) return;
    latest.current.sending = true;
    setText("");
    setImages([]);
    setItems((prev) => [...prev, { kind: "user", text: message, images: pending }]);
    setSending(true);
    try {
      await chatSend(conversationId, message, pending, onEvent);
    } catch (error) {
      addError(errorText(error));
    } finally {
      setSending(false);
      finished.current();
    }
  }, [conversationId, onEvent, addError]);

  const stop = useCallback(() => {
    chatCancel(conversationId).catch(() => {});
  }, [conversationId]);

  const apply = useCallback(
    async (set: ChangeSet) => {
      setApplies((n) => n + 1);
      try {
        await changesetApply(set.id, onEvent);
      } catch (error) {
        addError(errorText(error));
      } finally {
        setApplies((n) => n - 1);
        finished.current();
      }
    },
    [onEvent, addError],
  );

  const updateWith = useCallback(
    (command: (id: string) => Promise<ChangeSet>) => async (set: ChangeSet) => {
      try {
        const next = await command(set.id);
        setItems((prev) => upsertChangeSet(prev, next));
      } catch (error) {
        addError(errorText(error));
      }
    },
    [addError],
  );
  const [reject] = useState(() => updateWith(changesetReject));
  const [verify] = useState(() => updateWith(changesetVerify));
  const [undo] = useState(() => updateWith(changesetUndo));

  const stopCalculation = useCallback(async () => {
    setStopping(true);
    try {
      await solverStop();
    } catch (error) {
      addError(errorText(error));
    } finally {
      setStopping(false);
    }
  }, [addError]);

  const attach = useCallback(
    async (files: File[]) => {
      if (files.length === 0) return;
      const { take, tooMany } = batchRoom(latest.current.images.length, files.length);
      if (tooMany) addError(TOO_MANY_IMAGES);
      if (take === 0) return;
      try {
        const batch = await Promise.all(files.slice(0, take).map(prepareImage));
        setImages((prev) => appendImages(prev, batch));
      } catch (error) {
        addError(errorText(error));
      }
    },
    [addError],
  );
  const removeImage = useCallback((at: number) => setImages((prev) => prev.filter((_, i) => i !== at)), []);

  const transcribe = useCallback(
    async (wav: Uint8Array | undefined) => {
      if (!wav) return;
      setTranscribing(true);
      try {
        const answer = await voiceTranscribe(wav);
        if (typeof answer === "string" && answer !== "") {
          setText((prev) => (prev.trim() !== "" ? `${prev.trimEnd()} ${answer}` : answer));
          textBox.current?.focus();
        }
      } catch (error) {
        addError(errorText(error));
      } finally {
        setTranscribing(false);
      }
    },
    [addError],
  );
  const recorderRef = useRef<ReturnType<typeof useRecorder>>(null);
  const onLimit = useCallback(() => void transcribe(recorderRef.current?.stop()), [transcribe]);
  const recorder = useRecorder(onLimit, addError);
  recorderRef.current = recorder;
  const toggleRecording = useCallback(() => {
    if (recorder.recording) void transcribe(recorder.stop());
    else void recorder.start();
  }, [recorder, transcribe]);

  // The system's voice typing is offered only once the program has said it
  // exists; where it does not, the button could only fail.
  const [voiceTypingOffered, setVoiceTypingOffered] = useState(false);
  useLiveEffect((live) => {
    voiceTypingCheck().then(
      (answer) => {
        if (live()) setVoiceTypingOffered(answer?.available === true);
      },
      () => {},
    );
  }, []);

  const startVoiceTyping = useCallback(async () => {
    textBox.current?.focus();
    try {
      await voiceTyping();
    } catch (error) {
      addError(errorText(error));
    }
  }, [addError]);

  const applyRuns = applies > 0;
  const applying = applyingOperation(items, applyRuns);
  const longRunning = applying !== undefined && isLongRunning(applying);
  const tail = streamingTail(items);

  return {
    items, stored, sending, applyRuns, applying, longRunning, tail, stopping,
    text, setText, images, removeImage, attach, textBox, transcribing,
    recording: recorder.recording, recordSeconds: recorder.seconds, toggleRecording, voiceTypingOffered, startVoiceTyping,
    send, stop, apply, reject, verify, undo, stopCalculation,
  };
}
