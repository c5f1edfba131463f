// Command dispatch: the page calls the program by command name. The
// dispatcher matches the name exactly, reads the arguments the command needs,
// and runs the body inline on the main thread (sync commands) or as a task on
// the runtime's workers (async commands); the body's value or error is the
// call's answer.
//
// Adding a command: write a body in commands.cpp that reads its arguments
// through `Args` in the table's order and returns an `Answer`, then add a
// line to kCommands there: {"name", takes_state, &sync_body, nullptr} or
// {"name", takes_state, nullptr, &async_body}. An async body is a coroutine
// taking its CommandContext by value; keep temporaries out of co_await
// expressions (name them first), which g++ 12 gets wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "core/core.h"
#include "settings.h"
#include "shell/shell.h"

namespace qd {

// What the conversation engine and the change-set commands work on: the
// state's shared objects and the runtime's executors.
AgentContext agent_context(App& app, AppState& s);

// A command's answer as JSON text (records keep their member order).
struct Answer {
  bool ok = true;
  std::string json = "null";
};
Answer answer_ok(const json::Value& v);
Answer answer_ok(const json::OrderedValue& v);
Answer answer_err(const json::Value& v);
// A body's result: the value, or the error (a text or a JSON object).
template <typename T, typename E>
Answer to_answer(const Result<T, E>& r) {
  return r.ok() ? answer_ok(r.value()) : answer_err(json::Value(r.error()));
}

// The arguments of one call, read by key with the table's types. Each reader
// gives the value or the whole invalid-argument text
// "invalid args `{key}` for command `{name}`: {reason}".
class Args {
 public:
  Args(std::string command, shell::Payload payload, shell::ChannelOpener open_channel);

  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<uint64_t> u64(std::string_view key) const;
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key) const;
  Result<Settings> settings(std::string_view key) const;
  // An ordered channel to the page ({"__channel": id}).
  Result<std::shared_ptr<EventSink>> channel(std::string_view key) const;

  // The raw payload, or null when the call carried JSON.
  const shell::Bytes* bytes() const { return std::get_if<shell::Bytes>(&payload_); }
  const std::string& command() const { return command_; }

 private:
  // The key's value; nullptr when the key is missing; an error for bytes.
  Result<const json::Value*> lookup(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string command_;
  shell::Payload payload_;
  shell::ChannelOpener open_channel_;
};

// What a body works with. `state` is set for commands that take the state.
struct CommandContext {
  App& app;
  std::shared_ptr<AppState> state;
  Args args;
};

using SyncBody = Answer (*)(CommandContext& c);
using AsyncBody = Task<Answer> (*)(CommandContext c);

struct CommandEntry {
  std::string_view name;
  bool takes_state;
  SyncBody sync;    // runs inline on the main thread
  AsyncBody async;  // runs as a task on the runtime
};

// The shell's command handler: true when `call.name` is a command (the call
// is then answered here or by the task started here), false otherwise.
bool dispatch_command(App& app, shell::CommandCall call);

// The commands of this build, in table order (the automation-only test
// commands too when `automation`).
std::vector<std::string_view> command_names(bool automation);

// The shell's text for a command called before the state was registered.
std::string state_not_managed_text(std::string_view command);

}  // namespace qd
