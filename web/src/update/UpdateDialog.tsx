export interface UpdateDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

// Placeholder until the update dialog lands.
export function UpdateDialog(_props: UpdateDialogProps) {
  return null;
}
