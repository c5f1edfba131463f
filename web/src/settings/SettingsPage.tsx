import { SettingsIcon } from "lucide-react";
import { PageHeader } from "@/components/ui/page-header";

// Placeholder until the Settings screen lands.
export function SettingsPage() {
  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={SettingsIcon} title="Settings" />
      <div className="flex-1" />
    </div>
  );
}
