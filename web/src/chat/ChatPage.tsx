import { MessageSquareIcon } from "lucide-react";
import { PageHeader } from "@/components/ui/page-header";

export interface ChatPageProps {
  conversationId: string;
  onNewChat: () => void;
  onTurnFinished: () => void;
}

// Placeholder until the chat screen lands.
export function ChatPage(_props: ChatPageProps) {
  return (
    <div className="flex h-full flex-col">
      <PageHeader icon={MessageSquareIcon} title="Chat" />
      <div className="flex-1" />
    </div>
  );
}
