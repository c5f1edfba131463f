/*
 * Converts conversation messages between the Message record and JSON. Reading runs from
 * read_message through read_message_node down to the tool-call and function readers; each record
 * is filled as a local and handed over only once it has been read whole, so a failed read leaves
 * the caller's object as it was. Writing goes two ways: write_message appends the stored text
 * directly, while tool_call_value builds a JSON tree for one call. A field added to Message must
 * be handled in both write_message and read_message_node, or it is lost between saving and
 * loading.
 */
#include "agent/messages.h"

namespace qd {

namespace {

Status read_function(const json::Node& n, FunctionCall* out) {
  FunctionCall f;
  Status st = json::read_record(n, "FunctionCall",
                                {{"name", true, [&](const json::Node& v) { return json::read_string(v, &f.name); }},
                                 {"arguments", false,
                                  [&](const json::Node& v) { return json::read_string(v, &f.arguments); }}});
  if (!st.ok()) return st;
  *out = std::move(f);
  return {};
}

// `type` starts as "function" from ToolCall's own default, so a call stored without that field
// keeps this value.
Status read_tool_call(const json::Node& n, ToolCall* out) {
  ToolCall c;
  Status st = json::read_record(
      n, "ToolCall",
      {{"id", true, [&](const json::Node& v) { return json::read_string(v, &c.id); }},
       {"type", false, [&](const json::Node& v) { return json::read_string(v, &c.type); }},
       {"function", true, [&](const json::Node& v) { return read_function(v, &c.function); }}});
  if (!st.ok()) return st;
  *out = std::move(c);
  return {};
}

// Null gives no list, while [] gives a list that is present but empty; write_message leaves out
// the first and writes the second as "tool_calls":[].
Status read_tool_calls(const json::Node& n, std::optional<std::vector<ToolCall>>* out) {
  if (n.is_null()) {
    out->reset();
    return {};
  }
  std::vector<ToolCall> calls;
  Status st = json::read_list(n, [&](const json::Node& item) -> Status {
    ToolCall c;
    Status r = read_tool_call(item, &c);
    if (r.ok()) calls.push_back(std::move(c));
    return r;
  });
  if (!st.ok()) return st;
  *out = std::move(calls);
  return {};
}

}  // namespace

// The text alone does not decide: an assistant message that opens with the prefix is not a note.
bool is_program_note(const Message& m) {
  return m.role == "user" && m.content.has_value() && starts_with(*m.content, kNotePrefix);
}

std::string write_message(const Message& m) {
  // Written by hand rather than through a JSON tree: transcripts are saved
  // whole on every turn, and bodies can hold megabytes of image data.
  std::string out;
  // Only a first guess at the length: 3 per image covers two quotes and a comma, while tool calls
  // and escapes are not counted, so the string may still grow.
  size_t size = 64 + m.role.size() + (m.content ? m.content->size() : 0);
  for (const auto& image : m.images) size += image.size() + 3;
  out.reserve(size);
  out += "{\"role\":";
  json::append_quoted(out, m.role);
  if (m.content) {
    out += ",\"content\":";
    json::append_quoted(out, *m.content);
  }
  if (m.tool_calls) {
    out += ",\"tool_calls\":[";
    bool first = true;
    for (const auto& c : *m.tool_calls) {
      if (!first) out += ',';
      first = false;
      out += "{\"id\":";
      json::append_quoted(out, c.id);
      out += ",\"type\":";
      json::append_quoted(out, c.type);
      out += ",\"function\":{\"name\":";
      json::append_quoted(out, c.function.name);
      out += ",\"arguments\":";
      // Quoted as a string, not nested as an object: {"a":1} is written as "{\"a\":1}".
      json::append_quoted(out, c.function.arguments);
      out += "}}";
    }
    out += ']';
  }
  if (m.tool_call_id) {
    out += ",\"tool_call_id\":";
    json::append_quoted(out, *m.tool_call_id);
  }
  if (!m.images.empty()) {
    out += ",\"images\":[";
    for (size_t i = 0; i < m.images.size(); ++i) {
      if (i) out += ',';
      json::append_quoted(out, m.images[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

Status read_message_node(const json::Node& n, Message* out) {
  Message m;
  Status st = json::read_record(
      n, "Message",
      {{"role", true, [&](const json::Node& v) { return json::read_string(v, &m.role); }},
       {"content", false, [&](const json::Node& v) { return json::read_opt_string(v, &m.content); }},
       {"tool_calls", false, [&](const json::Node& v) { return read_tool_calls(v, &m.tool_calls); }},
       {"tool_call_id", false, [&](const json::Node& v) { return json::read_opt_string(v, &m.tool_call_id); }},
       {"images", false, [&](const json::Node& v) { return json::read_string_list(v, &m.images); }}});
  if (!st.ok()) return st;
  *out = std::move(m);
  return {};
}

Result<Message> read_message(std::string_view text) { return json::read_text<Message>(text, read_message_node); }

// `arguments` goes in as a string here too, the same form write_message stores.
json::Value tool_call_value(const ToolCall& c) {
  return json::Value{{"id", c.id},
                     {"type", c.type},
                     {"function", json::Value{{"name", c.function.name}, {"arguments", c.function.arguments}}}};
}

}  // namespace qd
