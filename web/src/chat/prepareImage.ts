// Decoding, scaling and encoding of one attached image in the browser.
import { MAX_PNG_URL, scaledSize } from "./images";

export const UNREADABLE_IMAGE = "Could not read the image.";

/** The image as a PNG data URL, or JPEG when the PNG form is too long. */
export async function prepareImage(file: Blob): Promise<string> {
  const bitmap = await createImageBitmap(file);
  const { width, height } = scaledSize(bitmap.width, bitmap.height);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext("2d");
  if (!ctx) {
    bitmap.close();
    throw new Error(UNREADABLE_IMAGE);
  }
  ctx.drawImage(bitmap, 0, 0, width, height);
  bitmap.close();
  const png = canvas.toDataURL("image/png");
  if (png.length <= MAX_PNG_URL) return png;
  return canvas.toDataURL("image/jpeg", 0.9);
}

/** The image files among picked, pasted or dropped entries; the rest is ignored. */
export function imageFiles(entries: ArrayLike<File | DataTransferItem> | null | undefined): File[] {
  const out: File[] = [];
  if (!entries) return out;
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    let file: File | null = null;
    if (e instanceof File) file = e;
    else if (e && (e as DataTransferItem).kind === "file") file = (e as DataTransferItem).getAsFile();
    if (file && file.type.startsWith("image/")) out.push(file);
  }
  return out;
}
