export interface AboutDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

// Placeholder until the About dialog lands.
export function AboutDialog(_props: AboutDialogProps) {
  return null;
}
