// Online dictation: the microphone is recorded in the page at 16 kHz and
// handed over as a WAV file once the user stops or the time limit is reached.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "@/lib/errors";
import { downsample, encodeWav, TARGET_RATE } from "./wav";

export const BLOCK_SAMPLES = 4096;
export const LIMIT_SECONDS = 110;
const TICK_MS = 250;

export const MIC_DENIED_WINDOWS =
  "Microphone access was denied. Allow it for Quorin Desk in Windows Settings › Privacy › Microphone.";
export const MIC_DENIED_OTHER =
  "Microphone access was denied. Allow it for Quorin Desk in your system's privacy settings.";

function micDeniedText(): string {
  return /Windows/i.test(navigator.userAgent) ? MIC_DENIED_WINDOWS : MIC_DENIED_OTHER;
}

interface Session {
  stream: MediaStream;
  context: AudioContext;
  source: MediaStreamAudioSourceNode;
  node: ScriptProcessorNode;
  blocks: Float32Array[];
  timer: ReturnType<typeof setInterval>;
}

export interface Recorder {
  recording: boolean;
  seconds: number;
  start(): Promise<void>;
  /** Stops and returns the WAV bytes; undefined when nothing was recording. */
  stop(): Uint8Array | undefined;
}

function release(stream: MediaStream | undefined, context: AudioContext | undefined) {
  stream?.getTracks().forEach((t) => t.stop());
  if (context && context.state !== "closed") void context.close().catch(() => {});
}

/**
 * `onLimit` runs once when a recording reaches the limit; `onError` gets the
 * text of a failed start.
 */
export function useRecorder(onLimit: () => void, onError: (text: string) => void): Recorder {
  const [recording, setRecording] = useState(false);
  const [seconds, setSeconds] = useState(0);
  const session = useRef<Session | null>(null);
  const limitRef = useRef(onLimit);
  limitRef.current = onLimit;

  const stop = useCallback((): Uint8Array | undefined => {
    const s = session.current;
    if (!s) return undefined;
    session.current = null;
    clearInterval(s.timer);
    s.node.onaudioprocess = null;
    s.source.disconnect();
    s.node.disconnect();
    const rate = s.context.sampleRate;
    release(s.stream, s.context);
    setRecording(false);
    // A context that did not honour 16 kHz is brought down to it, so the
    // longest recording still fits the transcription size limit.
    const blocks = rate > TARGET_RATE ? downsample(s.blocks, rate) : s.blocks;
    return encodeWav(blocks, rate > TARGET_RATE ? TARGET_RATE : rate);
  }, []);

  const start = useCallback(async () => {
    if (session.current) return;
    let stream: MediaStream | undefined;
    let context: AudioContext | undefined;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
      });
      context = new AudioContext({ sampleRate: TARGET_RATE });
      const source = context.createMediaStreamSource(stream);
      const node = context.createScriptProcessor(BLOCK_SAMPLES, 1, 1);
      const blocks: Float32Array[] = [];
      node.onaudioprocess = (e) => blocks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
      source.connect(node);
      node.connect(context.destination);
      const began = Date.now();
      let fired = false;
      const timer = setInterval(() => {
        const s = Math.floor((Date.now() - began) / 1000);
        setSeconds(s);
        if (s >= LIMIT_SECONDS && !fired) {
          fired = true;
          limitRef.current();
        }
      }, TICK_MS);
      session.current = { stream, context, source, node, blocks, timer };
      setSeconds(0);
      setRecording(true);
    } catch (error) {
      release(stream, context);
      const denied = error !== null && typeof error === "object" && (error as { name?: unknown }).name === "NotAllowedError";
      onError(denied ? micDeniedText() : errorText(error));
    }
  }, [onError]);

  // A discarded page drops its recording without transcribing it.
  useEffect(() => () => void stop(), [stop]);

  return { recording, seconds, start, stop };
}
