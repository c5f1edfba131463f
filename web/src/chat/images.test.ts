import { describe, expect, it } from "vitest";
import { appendImages, batchRoom, scaledSize } from "./images";

describe("scaledSize", () => {
  const cases: Array<[number, number, number, number]> = [
    [4000, 3000, 1600, 1200],
    [1200, 800, 1200, 800],
    [1600, 1600, 1600, 1600],
    [3000, 4000, 1200, 1600],
    [3201, 1000, 1600, 500],
    [1, 5000, 0, 1600],
  ];
  it.each(cases)("%dx%d → %dx%d", (w, h, ew, eh) => expect(scaledSize(w, h)).toEqual({ width: ew, height: eh }));
});

describe("batchRoom", () => {
  const cases: Array<[number, number, number, boolean]> = [
    [0, 6, 4, true],
    [0, 4, 4, false],
    [3, 1, 1, false],
    [3, 2, 1, true],
    [4, 1, 0, true],
    [0, 0, 0, false],
  ];
  it.each(cases)("pending %d, offered %d → take %d, complain %s", (p, o, take, tooMany) =>
    expect(batchRoom(p, o)).toEqual({ take, tooMany }),
  );
  it("two batches racing never leave more than four", () => {
    expect(appendImages(["a", "b", "c"], ["d", "e"])).toEqual(["a", "b", "c", "d"]);
  });
});
