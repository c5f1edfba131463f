import { BookOpenIcon } from "lucide-react";
import { PageHeader } from "@/components/ui/page-header";

// Placeholder until the Docs screen lands.
export function DocsPage() {
  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={BookOpenIcon} title="Docs" />
      <div className="flex-1" />
    </div>
  );
}
