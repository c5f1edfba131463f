import { HistoryIcon } from "lucide-react";
import { PageHeader } from "@/components/ui/page-header";

export interface ChangesPageProps {
  onOpenConversation: (id: string) => void;
}

// Placeholder until the Changes screen lands.
export function ChangesPage(_props: ChangesPageProps) {
  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={HistoryIcon} title="Changes" />
      <div className="flex-1" />
    </div>
  );
}
