// Conversation messages: what the user typed, the model's answers and tool
// calls, tool results, and the notes the program writes into a conversation.
// One record serves the turn in memory, the chat request and the store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/core.h"

namespace qd {

struct FunctionCall {
  std::string name;
  std::string arguments;  // the model's JSON text, kept as text
  bool operator==(const FunctionCall&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::optional<std::string> content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::vector<std::string> images;  // data URLs
  bool operator==(const Message&) const = default;
};

// Notes that the program writes into a conversation begin with this.
inline constexpr std::string_view kNotePrefix = "[Quorin Desk]";
bool is_program_note(const Message& m);

// The stored form: one compact JSON text.
std::string write_message(const Message& m);
Result<Message> read_message(std::string_view text);
Status read_message_node(const json::Node& n, Message* out);

// The value form used in chat requests: {"id","type","function":{"name","arguments"}}.
json::Value tool_call_value(const ToolCall& c);

}  // namespace qd
