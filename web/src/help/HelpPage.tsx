import { CircleHelpIcon } from "lucide-react";
import { PageHeader } from "@/components/ui/page-header";
import { helpPages, type HelpPageId } from "@/lib/helpPages";

export interface HelpPageProps {
  page: HelpPageId;
  /** Called when the shown document is no longer offered (the developer code was removed). */
  onOpenHelp: (id: HelpPageId) => void;
}

// Placeholder until the Help screen lands.
export function HelpPage({ page }: HelpPageProps) {
  const label = helpPages.find((p) => p.id === page)?.label;
  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={CircleHelpIcon} title={label ? `Help · ${label}` : "Help"} />
      <div className="flex-1" />
    </div>
  );
}
