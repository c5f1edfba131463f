// How a failed command is shown. The program fails with a text or with an
// object that has `code` and `message` (bridge errors add `hint` and `data`).

/** The one display text of an error value. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    return typeof message === "string" ? message : String(message);
  }
  if (error !== null && typeof error === "object") {
    // An object without a message still says something in its JSON text,
    // where String() would only say "[object Object]".
    try {
      const text = JSON.stringify(error);
      if (text !== undefined) return text;
    } catch {
      // A cycle: fall through to the plain form.
    }
  }
  return String(error);
}

/** True for an action the user called off (a closed file dialog); never shown. */
export function isCancelled(error: unknown): boolean {
  return (
    error !== null &&
    typeof error === "object" &&
    (error as { code?: unknown }).code === "cancelled"
  );
}
