// Agent events: the progress of a conversation turn or a change-set apply,
// sent to the page one JSON object at a time on the command's event channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/core.h"

namespace qd {

struct ChangeSet;

namespace event {
struct Started {};
struct ToolStarted {
  std::string call_id;
  std::string name;
  json::Value arguments;
};
struct ToolFinished {
  std::string call_id;
  std::string name;
  bool ok = true;
  std::string error;  // left out of the JSON when empty
};
struct Delta {
  std::string content;
};
struct MessageDone {
  std::string content;
};
struct ChangeSetUpdate {
  std::shared_ptr<const ChangeSet> change_set;
};
struct Error {
  std::string message;
};
struct Done {};
}  // namespace event

using AgentEvent = std::variant<event::Started, event::ToolStarted, event::ToolFinished, event::Delta,
                                event::MessageDone, event::ChangeSetUpdate, event::Error, event::Done>;

// The event's compact JSON text, "type" first, members in declaration order.
Result<std::string> agent_event_json(const AgentEvent& e);

// Where events go: the page's ordered channel of one command call. A failed
// delivery is ignored; nothing waits for the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one JSON text (an event). Must be callable from any thread and
  // must keep the order of calls.
  virtual void deliver(const std::string& json_text) = 0;
};

// Writes the event and hands it to the sink; failures are ignored.
void send_event(EventSink& sink, const AgentEvent& e);
// send_event of a "delta" event, written into `scratch`, whose storage the
// caller keeps from one piece to the next.
void send_delta_event(EventSink& sink, std::string_view piece, std::string& scratch);

}  // namespace qd
