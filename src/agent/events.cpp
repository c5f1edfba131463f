/*
 * Turns each agent event into one compact JSON object and hands it to a sink. The tool events are
 * built as an ordered tree and dumped, while the other kinds are written straight into a string. A
 * stream of deltas bypasses the variant and its visitor, but shares the same writer, so both
 * routes give the same text for a piece.
 */
#include "agent/events.h"

#include <type_traits>

#include "changeset/changeset.h"

namespace qd {

namespace {

std::string typed(std::string_view type) {
  std::string out = R"({"type":)";
  json::append_quoted(out, type);
  out += '}';
  return out;
}

// {"type":<type>,"<key>":<text>}: the events sent once per streamed piece,
// written without building a tree.
void write_typed_with_text(std::string& out, std::string_view type, std::string_view key, std::string_view text) {
  // Clearing first lets a reused buffer keep its storage, so none of the views may point into
  // `out`.
  out.clear();
  // The fixed punctuation and quotes take 17 bytes, so 20 leaves a little room: delta, content and
  // "Hi" reserve 34 and fill 31. Escaped characters can exceed this, and the string then grows.
  out.reserve(type.size() + key.size() + text.size() + 20);
  out += R"({"type":)";
  json::append_quoted(out, type);
  out += ',';
  json::append_quoted(out, key);
  out += ':';
  json::append_quoted(out, text);
  out += '}';
}

std::string typed_with_text(std::string_view type, std::string_view key, std::string_view text) {
  std::string out;
  write_typed_with_text(out, type, key, text);
  return out;
}

}  // namespace

Result<std::string> agent_event_json(const AgentEvent& e) {
  return std::visit(
      [](const auto& ev) -> Result<std::string> {
        using T = std::decay_t<decltype(ev)>;
        json::OrderedValue o = json::OrderedValue::object();
        if constexpr (std::is_same_v<T, event::Started>) {
          return typed("started");
        } else if constexpr (std::is_same_v<T, event::Done>) {
          return typed("done");
        } else if constexpr (std::is_same_v<T, event::ToolStarted>) {
          // Set before the other members because the ordered object keeps insertion order.
          o["type"] = "tool_started";
          o["call_id"] = ev.call_id;
          o["name"] = ev.name;
          // The arguments are a generic value: keys in byte order, as parsed.
          o["arguments"] = json::OrderedValue(ev.arguments);
        } else if constexpr (std::is_same_v<T, event::ToolFinished>) {
          o["type"] = "tool_finished";
          o["call_id"] = ev.call_id;
          o["name"] = ev.name;
          o["ok"] = ev.ok;
          if (!ev.error.empty()) o["error"] = ev.error;
        } else if constexpr (std::is_same_v<T, event::Delta>) {
          return typed_with_text("delta", "content", ev.content);
        } else if constexpr (std::is_same_v<T, event::MessageDone>) {
          return typed_with_text("message", "content", ev.content);
        } else if constexpr (std::is_same_v<T, event::ChangeSetUpdate>) {
          // A null pointer would be dereferenced below; through send_event this error just drops
          // the event.
          if (!ev.change_set) return err("change_set event without a change set");
          // The set goes out in its own text form, exactly as stored.
          return std::string(R"({"type":"change_set","change_set":)") + write_change_set(*ev.change_set) + "}";
        } else if constexpr (std::is_same_v<T, event::Error>) {
          return typed_with_text("error", "message", ev.message);
        }
        // Reached only by the two tool events. A new alternative without its own branch would also
        // end here and go out as {}.
        return json::dump(o);
      },
      e);
}

void send_event(EventSink& sink, const AgentEvent& e) {
  auto text = agent_event_json(e);
  if (!text.ok()) return;  // a lost event does not stop the turn
  sink.deliver(*text);
}

void send_delta_event(EventSink& sink, std::string_view piece, std::string& scratch) {
  write_typed_with_text(scratch, "delta", "content", piece);
  // The next piece overwrites this buffer, so a sink that needs the text after the call must copy
  // it.
  sink.deliver(scratch);
}

}  // namespace qd
