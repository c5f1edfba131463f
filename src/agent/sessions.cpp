// The session commands: list, history (display items with change sets placed
// where they were made) and delete.
#include "agent/agent.h"

namespace qd {

namespace {

void add_outcome(std::map<std::string, bool>& out, const Message& m) {
  if (m.role != "tool" || !m.tool_call_id) return;
  const bool failed = m.content && starts_with(*m.content, "{\"error\"");
  out[*m.tool_call_id] = !failed;
}

}  // namespace

std::map<std::string, bool> tool_outcomes(const std::vector<Message>& messages) {
  std::map<std::string, bool> out;
  for (const auto& m : messages) add_outcome(out, m);
  return out;
}

std::map<std::string, bool> tool_outcomes(const Transcript& messages) {
  std::map<std::string, bool> out;
  for (const auto& m : messages) add_outcome(out, m->message);
  return out;
}

Result<json::OrderedValue> session_list(const AgentContext& ctx) {
  auto sessions = store_list_sessions(*ctx.store);
  if (!sessions.ok()) return err(sessions.error());
  // Kept as ordered values: each entry's members go out in the record's order.
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& s : *sessions) list.push_back(session_summary_json(s));
  return list;
}

Result<json::Value> session_history(const AgentContext& ctx, std::string_view conversation_id) {
  const Transcript messages = load_transcript(ctx, conversation_id);
  auto sets = store_list_change_sets(*ctx.store, conversation_id);
  if (!sets.ok()) return err(sets.error());
  for (const auto& set : *sets) ctx.change_sets->put_if_missing(set);
  // The cache holds the latest copy of a set (an apply or a decision whose
  // store save failed left the stored one behind); that is what the card
  // shows and what Apply and Reject check.
  ctx.change_sets->overlay(*sets);
  const auto outcomes = tool_outcomes(messages);

  json::Value items = json::Value::array();
  size_t next_set = 0;
  auto place_sets = [&](uint64_t upto) {
    while (next_set < sets->size() && (*sets)[next_set].after_message <= upto) {
      items.push_back(json::Value{{"kind", "change_set"}, {"change_set", change_set_to_value((*sets)[next_set])}});
      ++next_set;
    }
  };
  for (size_t k = 0; k < messages.size(); ++k) {
    place_sets(k);
    const Message& m = messages[k]->message;
    if (m.role == "assistant") {
      static const std::vector<ToolCall> kNoCalls;
      // Read in place: a long conversation's history is not copied per message.
      for (const auto& call : m.tool_calls ? *m.tool_calls : kNoCalls) {
        auto parsed = json::parse_value(call.function.arguments);
        auto it = outcomes.find(call.id);
        items.push_back(json::Value{{"kind", "tool"},
                                    {"call_id", call.id},
                                    {"name", call.function.name},
                                    {"arguments", parsed.ok() ? std::move(parsed).value() : json::Value(nullptr)},
                                    {"ok", it == outcomes.end() ? true : it->second}});
      }
      static const std::string kNoText;
      const std::string& content = m.content ? *m.content : kNoText;
      if (!trim_unicode(content).empty()) items.push_back(json::Value{{"kind", "assistant"}, {"text", content}});
    } else if (m.role == "user") {
      if (is_program_note(m)) continue;
      items.push_back(json::Value{{"kind", "user"}, {"text", m.content.value_or("")}, {"images", m.images}});
    }
  }
  place_sets(UINT64_MAX);
  return items;
}

Result<json::Value> session_delete(const AgentContext& ctx, std::string_view conversation_id) {
  chat_reset(ctx, conversation_id);
  Status st = store_delete_session(*ctx.store, conversation_id);
  if (!st.ok()) return err(st.error());
  return json::Value(nullptr);
}

}  // namespace qd
