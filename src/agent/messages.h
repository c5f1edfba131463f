// Conversation messages: what the user typed, the model's answers and tool
// calls, tool results, and the notes the program writes into a conversation.
// One record serves the turn in memory, the chat request and the store.
#pragma once

#include <memory>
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

// A message of a cached conversation, shared by the cache and the turns that
// read it and never changed once made, so a turn takes a conversation's
// history without copying it. Its text for chat requests is written once,
// when it joins the cache, and serves every later request.
struct HeldMessage {
  Message message;
  // As a chat request carries it when its images are not sent (the form of
  // every message without images); empty when not written.
  std::string request_text;
};
using HeldMessagePtr = std::shared_ptr<const HeldMessage>;
// A conversation's messages in order.
using Transcript = std::vector<HeldMessagePtr>;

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
