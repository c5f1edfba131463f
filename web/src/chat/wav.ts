// Dictation audio as the transcription command takes it: 16-bit mono PCM in
// a WAV container, at 16 kHz.

export const TARGET_RATE = 16000;

/** The recorded blocks as one WAV file at `rate` samples per second. */
export function encodeWav(blocks: readonly Float32Array[], rate: number): Uint8Array {
  let n = 0;
  for (const b of blocks) n += b.length;
  const out = new Uint8Array(44 + 2 * n);
  const view = new DataView(out.buffer);
  const ascii = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) out[at + i] = s.charCodeAt(i);
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + 2 * n, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, 2 * n, true);
  let at = 44;
  for (const b of blocks) {
    for (let i = 0; i < b.length; i++) {
      const x = Math.max(-1, Math.min(1, Number.isNaN(b[i]) ? 0 : b[i]));
      view.setInt16(at, Math.trunc(x < 0 ? x * 32768 : x * 32767), true);
      at += 2;
    }
  }
  return out;
}

/**
 * When the audio context does not honour 16 kHz, the samples are brought down
 * to it (averaging each output sample's span), so a recording within the time
 * limit always fits the transcription command's size cap.
 */
export function downsample(blocks: readonly Float32Array[], fromRate: number, toRate = TARGET_RATE): Float32Array[] {
  if (fromRate <= toRate) return blocks.slice();
  let n = 0;
  for (const b of blocks) n += b.length;
  const all = new Float32Array(n);
  let at = 0;
  for (const b of blocks) {
    all.set(b, at);
    at += b.length;
  }
  const ratio = fromRate / toRate;
  const outLen = Math.floor(n / ratio);
  const out = new Float32Array(outLen);
  for (let i = 0; i < outLen; i++) {
    const start = Math.floor(i * ratio);
    const end = Math.min(n, Math.max(start + 1, Math.floor((i + 1) * ratio)));
    let sum = 0;
    for (let j = start; j < end; j++) sum += all[j];
    out[i] = sum / (end - start);
  }
  return [out];
}
