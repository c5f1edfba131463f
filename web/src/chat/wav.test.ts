import { describe, expect, it } from "vitest";
import { downsample, encodeWav } from "./wav";

const ascii = (b: Uint8Array, at: number, len: number) => String.fromCharCode(...b.slice(at, at + len));

describe("encodeWav", () => {
  it("writes the header and samples little-endian", () => {
    const wav = encodeWav([new Float32Array([0, 1, -1]), new Float32Array([0.5])], 16000);
    const v = new DataView(wav.buffer);
    expect(wav.length).toBe(44 + 8);
    expect(ascii(wav, 0, 4)).toBe("RIFF");
    expect(v.getUint32(4, true)).toBe(36 + 8);
    expect(ascii(wav, 8, 8)).toBe("WAVEfmt ");
    expect(v.getUint32(16, true)).toBe(16);
    expect(v.getUint16(20, true)).toBe(1);
    expect(v.getUint16(22, true)).toBe(1);
    expect(v.getUint32(24, true)).toBe(16000);
    expect(v.getUint32(28, true)).toBe(32000);
    expect(v.getUint16(32, true)).toBe(2);
    expect(v.getUint16(34, true)).toBe(16);
    expect(ascii(wav, 36, 4)).toBe("data");
    expect(v.getUint32(40, true)).toBe(8);
    expect([0, 1, 2, 3].map((i) => v.getInt16(44 + 2 * i, true))).toEqual([0, 32767, -32768, 16383]);
  });

  it("clamps and truncates towards zero", () => {
    const samples = [2, -3, 0.99999, -0.99999, 1e-9, -1e-9, -0.5];
    const wav = encodeWav([new Float32Array(samples)], 44100);
    const v = new DataView(wav.buffer);
    const got = samples.map((_, i) => v.getInt16(44 + 2 * i, true));
    expect(got).toEqual([32767, -32768, 32766, -32767, 0, 0, -16384]);
    expect(v.getUint32(24, true)).toBe(44100);
  });

  it("encodes an empty recording as a bare header", () => {
    const wav = encodeWav([], 16000);
    expect(wav.length).toBe(44);
    expect(new DataView(wav.buffer).getUint32(40, true)).toBe(0);
  });
});

describe("downsample", () => {
  it("keeps 16 kHz input as it is", () => {
    const b = [new Float32Array([0.1, 0.2])];
    expect(downsample(b, 16000)).toEqual(b);
  });
  it("brings 48 kHz down to a third of the samples across block edges", () => {
    const out = downsample([new Float32Array([0.3, 0.3]), new Float32Array([0.3, 0.6, 0.6, 0.6, 1])], 48000);
    expect(out).toHaveLength(1);
    expect(out[0].length).toBe(2);
    expect(out[0][0]).toBeCloseTo(0.3);
    expect(out[0][1]).toBeCloseTo(0.6);
  });
  it("fits 110 s of 48 kHz audio under 8 MiB once encoded", () => {
    const out = downsample([new Float32Array(48000 * 110)], 48000);
    expect(encodeWav(out, 16000).length).toBeLessThan(8 * 1024 * 1024);
    // Five million samples: seconds of work on a busy machine.
  }, 30_000);
});
