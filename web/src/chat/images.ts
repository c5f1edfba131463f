// Attachment rules of the composer, apart from the browser's image codecs.

export const MAX_IMAGES = 4;
export const MAX_SIDE = 1600;
export const MAX_PNG_URL = 2_500_000;
export const TOO_MANY_IMAGES = "Attach at most 4 images per message.";

/** The canvas size for an image: the longer side at most 1,600 pixels. */
export function scaledSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, MAX_SIDE / Math.max(width, height));
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

/** How many of `offered` files fit beside `pending` images, and whether to complain. */
export function batchRoom(pending: number, offered: number): { take: number; tooMany: boolean } {
  const room = MAX_IMAGES - pending;
  return { take: Math.max(0, Math.min(room, offered)), tooMany: offered > room };
}

/** A finished batch joins the pending list in order; never more than four. */
export function appendImages(pending: readonly string[], batch: readonly string[]): string[] {
  return [...pending, ...batch].slice(0, MAX_IMAGES);
}
