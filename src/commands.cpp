/*
 * Carries out the calls the page makes: a call is looked up by name in a table, its arguments are
 * read strictly, and the handler's result goes back as JSON text. Synchronous handlers run within
 * dispatch_command, which then answers. Asynchronous ones are spawned on the runtime, and
 * run_async answers for them. Each spawned call is counted with begin_command before it starts and
 * uncounted with end_command just before its answer, so that shut-down can wait for it. Handlers
 * marked as taking state share one AppState and keep it alive through their context.
 */
#include "commands.h"

#include <utility>

#include "agent/agent.h"
#include "agent/llm.h"
#include "assets/assets.h"
#include "books/books.h"
#include "bridge/bridge.h"
#include "update/update.h"

namespace qd {

// Answers carry JSON that is already text. Anything that is text of this kind already must go into
// an Answer directly, because dumping it again would turn it into a quoted string.
Answer answer_ok(const json::Value& v) { return Answer{true, json::dump(v)}; }
Answer answer_ok(const json::OrderedValue& v) { return Answer{true, json::dump(v)}; }
Answer answer_err(const json::Value& v) { return Answer{false, json::dump(v)}; }

// Both the synchronous and the asynchronous path reject with this text when a command needs the
// state and the application has none.
std::string state_not_managed_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// ---- Arguments -------------------------------------------------------------------

Args::Args(std::string command, shell::Payload payload, shell::ChannelOpener open_channel)
    : command_(std::move(command)), payload_(std::move(payload)), open_channel_(std::move(open_channel)) {}

// Puts the key and command in front of a reason. A chat_send call without its text gives "invalid
// args `text` for command `chat_send`: command chat_send missing required key text".
std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

// Has three outcomes: an error when the call carried raw bytes, a null pointer when the key is
// absent, and otherwise a pointer to the value. The pointer leads into this object's own payload
// and is not a copy, so it is valid only while the Args lives and its payload stays in place.
// Callers have to test both the Result and the pointer.
Result<const json::Value*> Args::lookup(std::string_view key) const {
  if (bytes() != nullptr) {
    return err(invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                " but the IPC call used a bytes payload"));
  }
  const auto& v = std::get<json::Value>(payload_);
  // A JSON payload that is not an object is treated like one without the key, so a required
  // argument is reported as missing and an optional one as not given.
  if (!v.is_object()) return static_cast<const json::Value*>(nullptr);
  auto it = v.find(key);
  if (it == v.end()) return static_cast<const json::Value*>(nullptr);
  return &*it;
}

namespace {

// Reads a present key's value with one of the strict JSON readers.
template <typename T, typename Reader>
Result<T> read_with(const json::Value& v, Reader reader) {
  // The value is converted to a node first, so arguments pass through the same readers as parsed
  // text. The reader's message comes back bare; the caller adds the key and command.
  T out{};
  Status st = reader(json::node_from_value(v), &out);
  if (!st.ok()) return err(std::move(st).error());
  return out;
}

}  // namespace

// Forms the whole body of a reader, using the names `key`, `lookup`, `invalid` and `command_` from
// the member function around it. As it ends in a return, nothing may follow it there. `*v` is the
// pointer from lookup and `**v` the value itself. A key that is present but null is not missing
// here: it goes to the reader, which judges it.
#define QD_READ_REQUIRED(T, reader)                                                              \
  auto v = lookup(key);                                                                          \
  if (!v.ok()) return err(std::move(v).error());                                                 \
  if (*v == nullptr) return err(invalid(key, "command " + command_ + " missing required key " + std::string(key))); \
  auto r = read_with<T>(**v, reader);                                                            \
  if (!r.ok()) return err(invalid(key, r.error()));                                              \
  return std::move(*r);

// Differs from the required form in one step: an absent key and an explicit null both give T{}, an
// empty optional, without running the reader. A present value of the wrong type is still an error,
// not an empty result.
#define QD_READ_OPTIONAL(T, reader)                                   \
  auto v = lookup(key);                                               \
  if (!v.ok()) return err(std::move(v).error());                      \
  if (*v == nullptr || (*v)->is_null()) return T{};                   \
  auto r = read_with<T>(**v, reader);                                 \
  if (!r.ok()) return err(invalid(key, r.error()));                   \
  return std::move(*r);

Result<std::string> Args::text(std::string_view key) const { QD_READ_REQUIRED(std::string, json::read_string) }
Result<bool> Args::boolean(std::string_view key) const { QD_READ_REQUIRED(bool, json::read_bool) }
Result<uint64_t> Args::u64(std::string_view key) const { QD_READ_REQUIRED(uint64_t, json::read_u64) }
Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
  QD_READ_OPTIONAL(std::optional<bool>, json::read_opt_bool)
}
Result<std::optional<uint64_t>> Args::opt_u64(std::string_view key) const {
  QD_READ_OPTIONAL(std::optional<uint64_t>, json::read_opt_u64)
}
Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  QD_READ_OPTIONAL(std::optional<std::string>, json::read_opt_string)
}
Result<std::optional<std::vector<std::string>>> Args::opt_text_list(std::string_view key) const {
  QD_READ_OPTIONAL(std::optional<std::vector<std::string>>, json::read_opt_string_list)
}

#undef QD_READ_REQUIRED
#undef QD_READ_OPTIONAL

// Written out because settings_from_value takes the generic value instead of a node, so the macro
// above does not fit. Missing keys and bad values are reported in the same form.
Result<Settings> Args::settings(std::string_view key) const {
  auto v = lookup(key);
  if (!v.ok()) return err(std::move(v).error());
  if (*v == nullptr) return err(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  auto s = settings_from_value(**v);
  if (!s.ok()) return err(invalid(key, s.error()));
  return std::move(*s);
}

// Turns a channel reference, an object holding a numeric id, into a sink for events. The channel
// is opened here, so handlers call this after their other arguments have been read; a call with a
// bad argument then opens nothing.
Result<std::shared_ptr<EventSink>> Args::channel(std::string_view key) const {
  auto v = lookup(key);
  if (!v.ok()) return err(std::move(v).error());
  if (*v == nullptr) return err(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  const json::Value& ref = **v;
  // For a value that is not an object, `id` is its end iterator, which makes the test below fail
  // without looking inside.
  auto id = ref.is_object() ? ref.find(shell::kChannelKey) : ref.end();
  // A non-negative integer id, whichever way the JSON value stores it.
  const bool id_ok = id != ref.end() && id->is_number_integer() &&
                     (id->is_number_unsigned() || id->get<int64_t>() >= 0);
  // An id of 7 passes, while -1, 7.5 and "7" do not. A call that came without a channel opener
  // gets the same error, since calling an empty opener would throw.
  if (!ref.is_object() || !id_ok || !open_channel_) {
    return err(invalid(key, json::invalid_type(json::node_from_value(ref), "a channel reference")));
  }
  // The conversion to unsigned is exact, as negative ids were turned away above.
  return open_channel_(id->get<uint64_t>());
}

// ---- Bodies ----------------------------------------------------------------------

namespace {

// The answer also says whether this build names a web site: the page reads
// it to offer its link only when there is one.
Answer get_settings(CommandContext& c) {
  json::OrderedValue answer = get_settings_command(c.state->settings);
  answer["website"] = website_configured();
  return answer_ok(answer);
}

Answer save_settings(CommandContext& c) {
  auto next = c.args.settings("settings");
  if (!next.ok()) return answer_err(next.error());
  // Stays empty when there is no bridge or no restart service. The lambda holds its own copies of
  // the bridge handle and the hook, so it does not refer back to the context.
  RestartBridge restart;
  if (c.state->bridge && c.app.services().restart_bridge) {
    restart = [bridge = c.state->bridge, hook = c.app.services().restart_bridge](const BridgeSettings& s) {
      return hook(bridge, s);
    };
  }
  return to_answer(save_settings_command(c.state->settings, c.app.data_dir(), *next, restart));
}

Answer set_debug_key(CommandContext& c) {
  auto key = c.args.text("key");
  if (!key.ok()) return answer_err(key.error());
  return answer_ok(set_debug_key_command(*key));
}

Answer help_architecture(CommandContext& c) {
  // The argument is named "debugKey" here but "key" in set_debug_key; the names are part of what
  // the page sends.
  auto key = c.args.text("debugKey");
  if (!key.ok()) return answer_err(key.error());
  return to_answer(help_architecture_command(*key));
}


// ---- Conversation engine ---------------------------------------------------------

}  // namespace

// Gathers what the conversation and change set functions need. The settings, transcripts, cancel
// handles, change sets and run locks are passed as plain addresses inside `s`, and the blocking
// pool as an address inside the runtime. The context therefore owns none of these, and whoever
// uses it has to keep the AppState alive. The asynchronous handlers do so by holding their
// CommandContext until they have finished.
AgentContext agent_context(App& app, AppState& s) {
  AgentContext c;
  c.bridge = s.bridge;
  c.knowledge = s.knowledge;
  c.store = s.store;
  c.settings = &s.settings;
  c.transcripts = &s.transcripts;
  c.cancel_handles = &s.cancel_handles;
  c.change_sets = &s.change_sets;
  c.run_locks = &s.run_locks;
  c.executor = app.runtime().executor();
  c.blocking = &app.runtime().blocking_pool();
  return c;
}

namespace {

// The context is taken by value on purpose: it then lives in the coroutine's frame, and with it
// the state that `ctx` points into, until the answer is ready. A reference would dangle once the
// code that started the coroutine had moved on.
Task<Answer> chat_send_body(CommandContext c) {
  auto id = c.args.text("conversationId");
  if (!id.ok()) co_return answer_err(id.error());
  auto text = c.args.text("text");
  if (!text.ok()) co_return answer_err(text.error());
  auto images = c.args.opt_text_list("images");
  if (!images.ok()) co_return answer_err(images.error());
  auto sink = c.args.channel("onEvent");
  if (!sink.ok()) co_return answer_err(sink.error());
  AgentContext ctx = agent_context(c.app, *c.state);
  // The task is a named local before it is awaited, here and in the handlers below, for the
  // compiler reason given in run_async.
  Task<Result<json::Value>> run = chat_send(ctx, std::move(*id), std::move(*text), std::move(*images), *sink);
  Result<json::Value> r = co_await std::move(run);
  co_return to_answer(r);
}

Answer chat_cancel_body(CommandContext& c) {
  auto id = c.args.text("conversationId");
  if (!id.ok()) return answer_err(id.error());
  // Nothing is reported back about what was cancelled: once the id has been read, the answer is
  // null. Resetting a conversation works the same way.
  chat_cancel(agent_context(c.app, *c.state), *id);
  return answer_ok(json::Value(nullptr));
}

Answer chat_reset_body(CommandContext& c) {
  auto id = c.args.text("conversationId");
  if (!id.ok()) return answer_err(id.error());
  chat_reset(agent_context(c.app, *c.state), *id);
  return answer_ok(json::Value(nullptr));
}

Answer session_list_body(CommandContext& c) { return to_answer(session_list(agent_context(c.app, *c.state))); }

Answer session_history_body(CommandContext& c) {
  auto id = c.args.text("conversationId");
  if (!id.ok()) return answer_err(id.error());
  return to_answer(session_history(agent_context(c.app, *c.state), *id));
}

Answer session_delete_body(CommandContext& c) {
  auto id = c.args.text("conversationId");
  if (!id.ok()) return answer_err(id.error());
  return to_answer(session_delete(agent_context(c.app, *c.state), *id));
}

Task<Answer> voice_transcribe_body(CommandContext c) {
  CommandPayload payload;
  // This is the one handler that accepts a raw bytes payload, which it copies into a vector of its
  // own. For a JSON call the arguments are not looked at, and an empty object is passed on in
  // their place.
  if (const shell::Bytes* raw = c.args.bytes()) {
    payload = std::vector<uint8_t>(raw->data.begin(), raw->data.end());
  } else {
    payload = json::Value::object();
  }
  // Settings are copied before the wait, so saving new ones during a transcription does not affect
  // the one under way.
  Settings settings = c.state->settings.get();
  Task<Result<json::Value>> run = voice_transcribe(std::move(payload), std::move(settings));
  Result<json::Value> r = co_await std::move(run);
  co_return to_answer(r);
}

// ---- Bridge, document and solver -------------------------------------------------------

Answer bridge_status_body(CommandContext& c) { return answer_ok(bridge_status(*c.state->bridge)); }

Answer bridge_restart_body(CommandContext& c) { return to_answer(bridge_restart(c.state->bridge)); }

// Shared by the bridge, document and solver commands. Their errors are JSON values rather than
// plain strings, so the page receives them with their structure. The task is taken by value and so
// lives in this coroutine until it is done.
Task<Answer> await_bridge(Task<Result<json::Value, json::Value>> task) {
  Result<json::Value, json::Value> r = co_await std::move(task);
  co_return to_answer(r);
}

Task<Answer> bridge_attach_body(CommandContext c) { co_return co_await await_bridge(bridge_attach(c.state->bridge)); }

Task<Answer> bridge_installations_body(CommandContext c) {
  co_return co_await await_bridge(bridge_installations(c.state->bridge));
}

Task<Answer> document_open_body(CommandContext c) {
  // An absent or null path is passed on as an empty optional, together with the file dialog
  // service. Saving also accepts an empty path but is given no dialog; only opening and saving
  // under a new name are.
  auto path = c.args.opt_text("path");
  if (!path.ok()) co_return answer_err(path.error());
  co_return co_await await_bridge(document_open(c.state->bridge, std::move(*path), c.app.services().file_dialog));
}

Task<Answer> document_save_body(CommandContext c) {
  auto path = c.args.opt_text("path");
  if (!path.ok()) co_return answer_err(path.error());
  co_return co_await await_bridge(document_save(c.state->bridge, std::move(*path)));
}

Task<Answer> document_save_as_body(CommandContext c) {
  co_return co_await await_bridge(document_save_as(c.state->bridge, c.app.services().file_dialog));
}

Task<Answer> document_close_body(CommandContext c) {
  // Required here, so a close that does not say whether to save is refused before it reaches the
  // bridge. solver_stop below takes the same argument as optional and passes on that it was not
  // given.
  auto save = c.args.boolean("save");
  if (!save.ok()) co_return answer_err(save.error());
  co_return co_await await_bridge(document_close(c.state->bridge, *save));
}

Task<Answer> solver_stop_body(CommandContext c) {
  auto save = c.args.opt_boolean("save");
  if (!save.ok()) co_return answer_err(save.error());
  co_return co_await await_bridge(solver_stop(c.state->bridge, *save));
}

// ---- Change sets --------------------------------------------------------------------------

Answer set_answer(const Result<ChangeSet>& r) {
  // write_change_set already returns JSON text, so it goes into the Answer as it is; through
  // answer_ok it would arrive as a quoted string. The text also keeps the members in their record
  // order. Only the error, a plain string, still has to be encoded.
  return r.ok() ? Answer{true, write_change_set(*r)} : answer_err(json::Value(r.error()));
}

Answer changeset_list_body(CommandContext& c) {
  Result<std::string> r = changeset_list(agent_context(c.app, *c.state));
  // The list likewise comes back as finished JSON text and is passed through without another dump.
  return r.ok() ? Answer{true, std::move(r).value()} : answer_err(json::Value(r.error()));
}

Answer changeset_reject_body(CommandContext& c) {
  auto id = c.args.text("changeSetId");
  if (!id.ok()) return answer_err(id.error());
  return set_answer(changeset_reject(agent_context(c.app, *c.state), *id));
}

Task<Answer> changeset_apply_body(CommandContext c) {
  auto id = c.args.text("changeSetId");
  if (!id.ok()) co_return answer_err(id.error());
  // The id is read first, so a call without one opens no channel. Progress goes out on this sink,
  // while the final result is the answer itself.
  auto sink = c.args.channel("onEvent");
  if (!sink.ok()) co_return answer_err(sink.error());
  Task<Result<json::Value>> run = changeset_apply(agent_context(c.app, *c.state), std::move(*id), *sink);
  Result<json::Value> r = co_await std::move(run);
  co_return to_answer(r);
}

Task<Answer> changeset_verify_body(CommandContext c) {
  auto id = c.args.text("changeSetId");
  if (!id.ok()) co_return answer_err(id.error());
  Task<Result<ChangeSet>> run = changeset_verify(agent_context(c.app, *c.state), std::move(*id));
  Result<ChangeSet> r = co_await std::move(run);
  co_return set_answer(r);
}

Task<Answer> changeset_undo_body(CommandContext c) {
  auto id = c.args.text("changeSetId");
  if (!id.ok()) co_return answer_err(id.error());
  Task<Result<ChangeSet>> run = changeset_undo(agent_context(c.app, *c.state), std::move(*id));
  Result<ChangeSet> r = co_await std::move(run);
  co_return set_answer(r);
}

Task<Answer> changeset_highlight_body(CommandContext c) {
  auto id = c.args.text("changeSetId");
  if (!id.ok()) co_return answer_err(id.error());
  auto index = c.args.u64("index");
  if (!index.ok()) co_return answer_err(index.error());
  // Fails with a JSON value where the other change set commands fail with a string, so the result
  // goes through to_answer and not set_answer.
  Task<Result<json::Value, json::Value>> run =
      changeset_highlight(agent_context(c.app, *c.state), std::move(*id), *index);
  Result<json::Value, json::Value> r = co_await std::move(run);
  co_return to_answer(r);
}

// ---- Update check, connection test, desktop -----------------------------------------------

Task<Answer> test_connection_body(CommandContext c) {
  // Tests the settings sent with the call, not the saved ones, so unsaved entries can be tried
  // out. The command is listed as not taking state, which means `c.state` is null here and must
  // not be used.
  auto settings = c.args.settings("settings");
  if (!settings.ok()) co_return answer_err(settings.error());
  Task<Result<json::OrderedValue>> run = test_connection(std::move(*settings));
  Result<json::OrderedValue> r = co_await std::move(run);
  co_return to_answer(r);
}

Task<Answer> update_check_body(CommandContext c) {
  Task<Result<json::OrderedValue>> run = update_check(c.state->settings.ai());
  Result<json::OrderedValue> r = co_await std::move(run);
  co_return to_answer(r);
}

Task<Answer> update_open_download_body(CommandContext c) {
  Task<Result<json::Value>> run = update_open_download(c.state->settings.ai());
  Result<json::Value> r = co_await std::move(run);
  co_return to_answer(r);
}

Answer open_website_body(CommandContext&) { return to_answer(open_website()); }

// With `check`: true the command only says whether voice typing exists here,
// so the page can leave out a control that could only fail; without it, it
// starts voice typing (or answers why it cannot).
Answer voice_typing_body(CommandContext& c) {
  auto check = c.args.opt_boolean("check");
  if (!check.ok()) return answer_err(check.error());
  // A `check` that is false, null or absent means the same: voice typing is started.
  if (check->value_or(false)) return answer_ok(voice_typing_check());
  return to_answer(voice_typing());
}

// ---- Manuals ------------------------------------------------------------------------

Answer books_list_body(CommandContext&) { return to_answer(books::books_list_command(books::process_manuals())); }

Task<Answer> books_chapter_body(CommandContext c) {
  auto book = c.args.text("book");
  if (!book.ok()) co_return answer_err(book.error());
  auto file = c.args.text("file");
  if (!file.ok()) co_return answer_err(file.error());
  // Nothing is awaited here, yet co_return makes this a coroutine. Listed as asynchronous, it runs
  // on the runtime, so fetching a chapter does not hold up the thread that dispatches calls.
  // books_search_body does the same.
  auto text = books::books_chapter_command(books::process_manuals(), *book, *file);
  if (!text.ok()) co_return answer_err(json::Value(text.error()));
  co_return answer_ok(json::Value(*text));
}

Task<Answer> books_search_body(CommandContext c) {
  auto query = c.args.text("query");
  if (!query.ok()) co_return answer_err(query.error());
  auto limit = c.args.opt_u64("limit");
  if (!limit.ok()) co_return answer_err(limit.error());
  co_return to_answer(books::books_search_command(books::process_manuals(), *query, *limit));
}

// Test-only (automation): streams `count` numbered messages on `onEvent`,
// then answers the count. Lets end-to-end tests check channel order and the
// events-before-answer guarantee without a real conversation. The count is
// capped: every message is queued for the page before the first is sent.
constexpr uint64_t kMaxTestStreamCount = 100000;

Answer test_stream_now(const Args& args) {
  auto count = args.u64("count");
  if (!count.ok()) return answer_err(count.error());
  // Exactly 100000 is still accepted; 100001 is refused. The test comes before the channel is
  // opened, so a refused call sends no events.
  if (*count > kMaxTestStreamCount) {
    return answer_err(json::Value("invalid args `count` for command `" + args.command() + "`: at most " +
                                  std::to_string(kMaxTestStreamCount) + " messages, not " +
                                  std::to_string(*count)));
  }
  auto sink = args.channel("onEvent");
  if (!sink.ok()) return answer_err(sink.error());
  // A count of 3 delivers {"n":0}, {"n":1} and {"n":2}, after which the answer is 3. A count of 0
  // delivers nothing and answers 0.
  for (uint64_t i = 0; i < *count; ++i) (*sink)->deliver("{\"n\":" + std::to_string(i) + "}");
  return answer_ok(json::Value(*count));
}

// Wraps the plain function so that it runs on the runtime like a real streaming command and takes
// the same path to its answer.
Task<Answer> test_stream(CommandContext c) {
  Answer a = test_stream_now(c.args);
  co_return a;
}

// The command table. Names match byte for byte.
const CommandEntry kCommands[] = {
    {"get_settings", true, &get_settings, nullptr},
    {"save_settings", true, &save_settings, nullptr},
    {"set_debug_key", false, &set_debug_key, nullptr},
    {"help_architecture", false, &help_architecture, nullptr},
    {"open_website", false, &open_website_body, nullptr},
    {"voice_typing", false, &voice_typing_body, nullptr},
    {"test_connection", false, nullptr, &test_connection_body},
    {"update_check", true, nullptr, &update_check_body},
    {"update_open_download", true, nullptr, &update_open_download_body},
    {"chat_send", true, nullptr, &chat_send_body},
    {"chat_cancel", true, &chat_cancel_body, nullptr},
    {"chat_reset", true, &chat_reset_body, nullptr},
    {"session_list", true, &session_list_body, nullptr},
    {"session_history", true, &session_history_body, nullptr},
    {"session_delete", true, &session_delete_body, nullptr},
    {"voice_transcribe", true, nullptr, &voice_transcribe_body},
    {"bridge_status", true, &bridge_status_body, nullptr},
    {"bridge_restart", true, &bridge_restart_body, nullptr},
    {"bridge_attach", true, nullptr, &bridge_attach_body},
    {"bridge_installations", true, nullptr, &bridge_installations_body},
    {"document_open", true, nullptr, &document_open_body},
    {"document_save", true, nullptr, &document_save_body},
    {"document_save_as", true, nullptr, &document_save_as_body},
    {"document_close", true, nullptr, &document_close_body},
    {"solver_stop", true, nullptr, &solver_stop_body},
    {"changeset_list", true, &changeset_list_body, nullptr},
    {"changeset_reject", true, &changeset_reject_body, nullptr},
    {"changeset_apply", true, nullptr, &changeset_apply_body},
    {"changeset_verify", true, nullptr, &changeset_verify_body},
    {"changeset_undo", true, nullptr, &changeset_undo_body},
    {"changeset_highlight", true, nullptr, &changeset_highlight_body},
    {"books_list", false, &books_list_body, nullptr},
    {"books_chapter", false, nullptr, &books_chapter_body},
    {"books_search", false, nullptr, &books_search_body},
};

// Present only when WebDriver automation runs the program.
const CommandEntry kAutomationCommands[] = {
    {"qd_test_stream", false, nullptr, &test_stream},
};

// A row holds the name, whether the state is needed, and the synchronous and asynchronous
// handlers, of which exactly one is set. A handler whose row says false for the state gets a null
// `c.state`, so a body that begins to use it needs its row changed too. The automation names are
// found only when `automation` is true; otherwise they are as unknown as any other. The returned
// pointer leads into a constant table, so a spawned task may keep it.
const CommandEntry* find_command(std::string_view name, bool automation) {
  for (const auto& e : kCommands) {
    if (e.name == name) return &e;
  }
  if (automation) {
    for (const auto& e : kAutomationCommands) {
      if (e.name == name) return &e;
    }
  }
  return nullptr;
}

// Runs one asynchronous command from start to answer. dispatch_command has already counted the
// call, so each way out has to call end_command exactly once; a missing call would leave shut-down
// waiting. `app` is a plain pointer and must not be touched after end_command. The call itself is
// held by value, which keeps its resolver usable until the end.
Task<void> run_async(const CommandEntry* entry, App* app, shell::CommandCall call) {
  std::shared_ptr<AppState> state;
  if (entry->takes_state) {
    // The state is fetched when the task runs, not when it was dispatched. The shared pointer then
    // keeps it alive for the whole command, even if the application lets go of its own.
    state = app->state();
    if (!state) {
      // Uncounted before the answer: whoever waits for the answer may then
      // let the application go, so the answer is the last thing done here.
      app->end_command();
      call.resolver.reject(json::Value(state_not_managed_text(call.name)));
      co_return;
    }
  }
  // Built as a named local first: g++ 12 mishandles temporaries inside a
  // co_await expression.
  CommandContext context{*app, std::move(state), Args(call.name, std::move(call.payload), std::move(call.open_channel))};
  // The handler receives the context by move, so the state belongs to its coroutine from here on
  // and the local `context` is spent.
  Task<Answer> body = entry->async(std::move(context));
  Answer a = co_await std::move(body);
  // Uncounted before the answer, which is the last thing done here: whoever
  // waits for the answer may then let the application go, and the shut-down
  // joins the runtime, so this task still ends before the runtime does.
  app->end_command();
  call.resolver.answer_text(a.ok, std::move(a.json));
}

}  // namespace

// Returns false only for an unknown name, in which case nothing has been answered and the caller
// has to deal with the call. True means that the call was answered here or that a spawned task
// will answer it, rejections included.
bool dispatch_command(App& app, shell::CommandCall call) {
  const CommandEntry* entry = find_command(call.name, app.automation());
  if (entry == nullptr) return false;
  // The window is gone and the runtime is being stopped: nothing new starts.
  if (app.closing()) {
    call.resolver.reject(json::Value(std::string(kClosingText)));
    return true;
  }
  if (entry->async != nullptr) {
    // Not awaited: the task answers the call itself, argument errors
    // included. It is counted so that the shut-down waits for it.
    if (!app.begin_command()) {
      // closing() was false just above, but begin_command can still refuse. The page then gets the
      // same closing text, nothing is spawned, and no end_command is owed.
      call.resolver.reject(json::Value(std::string(kClosingText)));
      return true;
    }
    // Spawned only after it was counted. In the other order the task could reach end_command
    // before its begin_command, or shut-down could miss it.
    app.runtime().spawn(run_async(entry, &app, std::move(call)));
    return true;
  }
  // Synchronous commands run to their end on the calling thread, which they hold up meanwhile, and
  // they are not counted.
  std::shared_ptr<AppState> state;
  if (entry->takes_state) {
    state = app.state();
    if (!state) {
      call.resolver.reject(json::Value(state_not_managed_text(call.name)));
      return true;
    }
  }
  // Only the payload and the channel opener are moved out of `call`. The name is copied, and the
  // resolver stays behind to give the answer below.
  CommandContext c{app, std::move(state), Args(call.name, std::move(call.payload), std::move(call.open_channel))};
  Answer a = entry->sync(c);
  call.resolver.answer_text(a.ok, std::move(a.json));
  return true;
}

// Lists the names in table order, with the automation ones last and only on request. The views
// point at string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> command_names(bool automation) {
  std::vector<std::string_view> out;
  for (const auto& e : kCommands) out.push_back(e.name);
  if (automation) {
    for (const auto& e : kAutomationCommands) out.push_back(e.name);
  }
  return out;
}

}  // namespace qd
