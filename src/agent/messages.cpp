#include "agent/messages.h"

namespace qd {

namespace {

// Appends `s` as a JSON string, as json::dump writes it: the escapes JSON
// requires, other characters as UTF-8.
void append_json_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) {
    out += json::dump(json::Value(std::string(s)));  // let the writer replace ill-formed bytes
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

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

bool is_program_note(const Message& m) {
  return m.role == "user" && m.content.has_value() && starts_with(*m.content, kNotePrefix);
}

std::string write_message(const Message& m) {
  // Written by hand rather than through a JSON tree: transcripts are saved
  // whole on every turn, and bodies can hold megabytes of image data.
  std::string out;
  size_t size = 64 + m.role.size() + (m.content ? m.content->size() : 0);
  for (const auto& image : m.images) size += image.size() + 3;
  out.reserve(size);
  out += "{\"role\":";
  append_json_string(out, m.role);
  if (m.content) {
    out += ",\"content\":";
    append_json_string(out, *m.content);
  }
  if (m.tool_calls) {
    out += ",\"tool_calls\":[";
    bool first = true;
    for (const auto& c : *m.tool_calls) {
      if (!first) out += ',';
      first = false;
      out += "{\"id\":";
      append_json_string(out, c.id);
      out += ",\"type\":";
      append_json_string(out, c.type);
      out += ",\"function\":{\"name\":";
      append_json_string(out, c.function.name);
      out += ",\"arguments\":";
      append_json_string(out, c.function.arguments);
      out += "}}";
    }
    out += ']';
  }
  if (m.tool_call_id) {
    out += ",\"tool_call_id\":";
    append_json_string(out, *m.tool_call_id);
  }
  if (!m.images.empty()) {
    out += ",\"images\":[";
    for (size_t i = 0; i < m.images.size(); ++i) {
      if (i) out += ',';
      append_json_string(out, m.images[i]);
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

json::Value tool_call_value(const ToolCall& c) {
  return json::Value{{"id", c.id},
                     {"type", c.type},
                     {"function", json::Value{{"name", c.function.name}, {"arguments", c.function.arguments}}}};
}

}  // namespace qd
