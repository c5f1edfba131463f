// Passing messages and the two helpers that report a failed action.
import { toast } from "sonner";
import { errorText, isCancelled } from "./errors";

export interface InfoToastOptions {
  description?: string;
  duration?: number;
  action?: { label: string; onClick: () => void };
}

export const notify = {
  success(title: string, description?: string): void {
    toast.success(title, description === undefined ? undefined : { description });
  },
  error(title: string, description?: string): void {
    toast.error(title, description === undefined ? undefined : { description });
  },
  info(title: string, options: InfoToastOptions = {}): void {
    toast.info(title, options);
  },
};

/** Runs a command; a failure shows an error toast with `title` and the error text. */
export async function runWithErrorToast(command: () => Promise<unknown>, title: string): Promise<boolean> {
  try {
    await command();
    return true;
  } catch (error) {
    if (!isCancelled(error)) notify.error(title, errorText(error));
    return false;
  }
}

/** Runs a document command: success toast, silence when called off, else an error toast. */
export async function runDocumentAction(
  command: () => Promise<unknown>,
  successTitle: string,
  failureTitle: string,
): Promise<boolean> {
  try {
    await command();
    notify.success(successTitle);
    return true;
  } catch (error) {
    if (!isCancelled(error)) notify.error(failureTitle, errorText(error));
    return false;
  }
}
