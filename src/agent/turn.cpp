// One agent turn: the prompt, at most twelve requests to the chat service,
// and the tool calls its answers ask for.
#include <set>

#include "agent/agent.h"
#include "assets/assets.h"

namespace qd {

namespace {

// Runs one turn as a coroutine: it gathers the session status, builds the prompt, then alternates
// between a streamed chat request and the tool calls its answer asks for. An answer without tool
// calls ends the turn. Turn holds the state shared by these steps, and each tool's Outcome becomes
// both an event and a tool message for the next request. Writes are only previewed and queued, and
// leave with the turn's output. A cancel or a failed request ends the turn with an error, without
// its messages or queued previews.
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kTruncationNote = "\n\xE2\x80\xA6[truncated; narrow the request, e.g. with a filter]";

void emit(const std::shared_ptr<EventSink>& sink, const AgentEvent& e) {
  if (sink) send_event(*sink, e);
}

// The pointer leads into v, so it holds only while v lives and that member is unchanged. Null
// means v is not an object, the key is missing or its value is not a text.
const std::string* string_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The system prompt: the two built-in texts joined by one line feed, made once.
Result<std::string> system_prompt() {
  auto core = builtin_text(BuiltinText::kSystemPromptCore);
  if (!core.ok()) return err(core.error());
  auto answering = builtin_text(BuiltinText::kSystemPromptAnswering);
  if (!answering.ok()) return err(answering.error());
  return *core + "\n" + *answering;
}

Message text_message(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

Message tool_message(std::string call_id, std::string content) {
  Message m;
  m.role = "tool";
  m.content = std::move(content);
  m.tool_call_id = std::move(call_id);
  return m;
}

uint64_t read_tool_timeout(std::string_view name) {
  // Tools that walk the whole model may take long on a big assembly.
  if (name == "list_features" || name == "list_components" || name == "resolve_geometry" ||
      name == "highlight_geometry") {
    return 150;
  }
  return 30;
}

// The turn's own state; lives on the turn's coroutine frame.
struct Turn {
  AgentContext ctx;
  std::shared_ptr<EventSink> sink;
  CancelWatch cancel;
  // The state when the turn began. run_tool_call also asks the bridge afresh, because a
  // calculation can start during the turn.
  bool solving = false;
  // Held for the whole turn, so the definitions sent and the names is_write checks stay the same
  // even if tool_offer replaces its cached copy.
  std::shared_ptr<const ToolOffer> offer;
  // The conversation so far, shared with the cache and never copied; its
  // messages' request texts were written when they joined the cache.
  Transcript history;
  // The turn's own messages: the two system messages, then from the new
  // user message on; each one's request text is written once, when added.
  std::vector<Message> messages;
  // Runs parallel to messages: written[k] is the request text of messages[k]. Add messages only
  // through add(), or request() pairs them wrongly.
  std::vector<std::string> written;
  // Previews of the writes in call order; a preview's position here is the number its operation
  // gets.
  std::vector<json::Value> queued;
  std::vector<std::pair<std::string, std::string>> screenshots;  // caption, data URL
  std::set<std::string> call_ids;

  void add(Message m) {
    // The text must be made before the message is moved from on the next line.
    written.push_back(request_message_text(m));
    messages.push_back(std::move(m));
  }

  // What the next request carries, in conversation order.
  std::vector<RequestMessage> request() const {
    // The entries point into messages, written and history, and an add() may move the first two in
    // memory, so a list is good only until the next add(). With two system messages, five from
    // history and three of the turn's own, the order is messages 0 and 1, the five, then messages
    // 2, 3 and 4.
    std::vector<RequestMessage> out;
    out.reserve(history.size() + messages.size());
    for (size_t k = 0; k < messages.size() && k < 2; ++k) out.push_back(RequestMessage{&messages[k], &written[k]});
    for (const auto& h : history) out.push_back(RequestMessage{&h->message, &h->request_text});
    for (size_t k = 2; k < messages.size(); ++k) out.push_back(RequestMessage{&messages[k], &written[k]});
    return out;
  }

  bool is_write(const std::string& name) const {
    for (const auto& w : offer->write_names) {
      if (w == name) return true;
    }
    return false;
  }

  // Ids the service gives stay as given. The stream numbers id-less calls
  // afresh in every request, so those are numbered again here past every id
  // the turn has used, keeping tool results and "tool_finished" events
  // matched to their calls.
  void settle_ids(std::vector<ToolCall>& calls, const std::vector<size_t>& generated) {
    for (size_t k : generated) {
      if (k < calls.size()) calls[k].id.clear();
    }
    // Must run before the assistant message is added, since its request text, the tool messages
    // and the events all carry these ids. The ids are then remembered for the turn's later
    // answers.
    calls = fill_tool_call_ids(std::move(calls), call_ids);
    for (const auto& c : calls) call_ids.insert(c.id);
  }
};

// The outcome of one tool: a success value or a failure value.
struct Outcome {
  // Tells how to read value: the tool's result when true, an error object when false. finish_call
  // takes the error text from that object's "message".
  bool ok = true;
  json::Value value;
};

Outcome failure(std::string code, std::string message) {
  return Outcome{false, json::Value{{"code", std::move(code)}, {"message", std::move(message)}}};
}

Outcome from_bridge(BridgeResult r) {
  if (r.ok()) return Outcome{true, std::move(r).value()};
  return Outcome{false, bridge_error_json(r.error())};
}

// Blank text counts as an empty object, so a tool can be called without arguments. Text that does
// not parse gives null, which run_tool_call answers with invalid_arguments; the literal text null
// ends the same way.
json::Value parse_arguments(const std::string& text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return json::Value::object();
  auto parsed = json::parse_value(trimmed);
  return parsed.ok() ? std::move(parsed).value() : json::Value(nullptr);
}

// Saving is the default whenever the argument is missing or is not a boolean: {"save_results":
// false} gives false, but {"save_results": "false"} gives true.
bool save_results_argument(const json::Value& args) {
  if (!args.is_object()) return true;
  auto it = args.find("save_results");
  return it != args.end() && it->is_boolean() ? it->get<bool>() : true;
}

Outcome queue_write(Turn& t, json::Value preview) {
  add_new_project_note(t.queued, preview);
  // Numbered by the queue's size before the push, so the first write gets 0 and the third gets 2.
  // The operation is also built before the preview is moved away.
  Operation op = proposed_operation(t.queued.size(), preview);
  t.queued.push_back(std::move(preview));
  return Outcome{true, queued_tool_result(op)};
}

// Shapes the outcome into the tool message and reports the call's end.
void finish_call(Turn& t, const ToolCall& call, Outcome out) {
  std::string content;
  std::string error_text;
  if (out.ok) {
    json::Value& v = out.value;
    if (v.is_object() && v.contains("image_data_url")) {
      // The image leaves the result before it is dumped, so its data neither fills the tool
      // message nor gets cut with it. A value that is not a text is dropped without a screenshot
      // entry.
      json::Value image = std::move(v["image_data_url"]);
      v.erase("image_data_url");
      if (image.is_string()) {
        // Points into v, so it is used up before the "screenshot" member is added below.
        const std::string* plot = string_member(v, "plot");
        t.screenshots.emplace_back(plot ? *plot : std::string("the current view"), image.get<std::string>());
        v["screenshot"] = "attached after the tool results";
      }
    }
    content = json::dump(v);
  } else {
    if (const std::string* m = string_member(out.value, "message")) error_text = *m;
    // tool_outcomes recognises a failed call by this text's opening {"error", so "error" has to
    // stay the first key. Cutting a long result keeps its start and so the mark.
    content = json::dump(json::Value{{"error", out.value}});
  }
  emit(t.sink, event::ToolFinished{call.id, call.function.name, out.ok, error_text});
  t.add(tool_message(call.id, cut_tool_result(std::move(content))));
}

// Carries out one call; false when the turn was cancelled.
Task<bool> run_tool_call(Turn& t, const ToolCall& call) {
  // The order of the branches matters: search_docs and stop_solver are settled before the solving
  // check, so they work during a calculation. A cancelled call returns before finish_call, leaving
  // a ToolStarted event without a ToolFinished and no tool message.
  const std::string& name = call.function.name;
  json::Value args = parse_arguments(call.function.arguments);
  emit(t.sink, event::ToolStarted{call.id, name, args});

  Outcome out;
  if (args.is_null()) {
    out = failure("invalid_arguments", "Arguments were not valid JSON.");
  } else if (name == "search_docs") {
    // Checked first so that no work is started for a turn already cancelled; an empty result from
    // race_cancel means the cancel came while waiting.
    if (t.cancel.cancelled()) co_return false;
    std::optional<Result<json::Value, json::Value>> r =
        co_await race_cancel(run_search_docs(t.ctx.knowledge, *t.ctx.blocking, json::dump(args)), t.cancel);
    if (!r) co_return false;
    if (r->ok()) {
      out.value = std::move(*r).value();
    } else {
      out.ok = false;
      out.value = std::move(*r).error();
    }
  } else if (name == "stop_solver") {
    json::Value params = json::Value::object();
    params["save"] = save_results_argument(args);
    // Not raced against the cancel: a stop the user asked for goes through.
    BridgeResult r = co_await bridge_request(t.ctx.bridge, std::string("solver.stop"), std::move(params), 60);
    out = from_bridge(std::move(r));
  } else if ((t.solving || is_solving(*t.ctx.bridge)) && name != "create_project") {
    // Either check is enough: a turn that began while solving stays barred to its end, in line
    // with its reduced offer, and one that began idle is barred once a calculation starts. The
    // model gets this as a tool failure and can still answer.
    out = failure("solving", "QUORIN is solving; its tools are unavailable until the calculation finishes.");
  } else if (t.is_write(name)) {
    if (t.cancel.cancelled()) co_return false;
    std::optional<BridgeResult> r = co_await preview_tool_cancellable(t.ctx.bridge, name, args, t.cancel);
    if (!r) co_return false;
    if (r->ok()) {
      // A successful preview joins the queue; a failed one goes back to the model as an error and
      // leaves the queue as it was.
      out = queue_write(t, std::move(*r).value());
    } else {
      out = from_bridge(std::move(*r));
    }
  } else {
    if (t.cancel.cancelled()) co_return false;
    std::optional<BridgeResult> r =
        co_await race_cancel(call_tool(t.ctx.bridge, name, args, read_tool_timeout(name)), t.cancel);
    if (!r) co_return false;
    out = from_bridge(std::move(*r));
  }
  finish_call(t, call, std::move(out));
  co_return true;
}

// Puts the images of all the answer's calls into one user message. It must run after the last
// call, because the chat protocol expects the tool results directly after the assistant message
// that asked for them.
void add_screenshot_note(Turn& t) {
  if (t.screenshots.empty()) return;
  std::string captions;
  Message note;
  note.role = "user";
  for (auto& [caption, image] : t.screenshots) {
    if (!captions.empty()) captions += ", ";
    captions += caption;
    note.images.push_back(std::move(image));
  }
  note.content = "[Quorin Desk] Screenshot of the QUORIN window showing " + captions + ". Read it for the user.";
  t.add(std::move(note));
  t.screenshots.clear();
}

}  // namespace

// Cuts between characters so the text stays valid UTF-8. The limit covers the kept content only,
// so a cut result is longer than it by the note, and cut JSON no longer parses.
std::string cut_tool_result(std::string content) {
  if (content.size() <= kMaxToolResultBytes) return content;
  std::string out(cut_at_utf8_boundary(content, kMaxToolResultBytes));
  out += kTruncationNote;
  return out;
}

// The bridge is taken by value so that the coroutine's frame keeps it alive across the wait.
// Failures are returned as plain sentences, not errors, so a missing session does not end the
// turn.
Task<std::string> live_session_status(std::shared_ptr<Bridge> bridge) {
  const BridgeState s = bridge_state(*bridge);
  switch (s.kind) {
    case BridgeState::Kind::kStarting:
      co_return "The QUORIN bridge is still starting.";
    case BridgeState::Kind::kStuck:
      co_return "QUORIN is not responding (blocked in " + s.operation + "); it may be showing a dialog.";
    case BridgeState::Kind::kFailed:
      co_return "The QUORIN bridge failed: " + s.message;
    default:
      break;
  }
  auto r = co_await call_tool(bridge, std::string("session_status"), json::Value::object(), 10);
  if (!r.ok()) co_return "QUORIN status unavailable: " + r.error().message;
  const json::Value& a = r.value();
  // contains comes first because reading a missing key from a constant object is not allowed.
  // Anything but a true boolean counts as not connected.
  const bool connected = a.is_object() && a.contains("connected") && a["connected"].is_boolean() &&
                         a["connected"].get<bool>();
  if (connected) {
    const std::string* version = string_member(a, "quorin_version");
    const std::string* document = string_member(a, "document");
    const std::string* active = string_member(a, "active_project");
    const std::string projects = a.contains("projects") ? json::dump(a["projects"]) : "null";
    co_return "Connected to " + (version ? *version : std::string("QUORIN")) +
        ". Model: " + (document ? *document : std::string("none")) + ". Projects: " + projects +
        ". Active project: " + (active ? *active : std::string("none")) + ".";
  }
  // Used unless the answer gives its own text: {"connected": false, "reason": {"message": "x"}}
  // ends as "QUORIN is not connected: x".
  std::string reason = "no running session";
  const json::Value::json_pointer ptr("/reason/message");
  if (a.is_object() && a.contains(ptr) && a.at(ptr).is_string()) reason = a.at(ptr).get<std::string>();
  co_return "QUORIN is not connected: " + reason;
}

Task<Result<TurnOutput>> agent_turn(AgentContext ctx, AiClientConfig config, Transcript history,
                                    std::string text, std::vector<std::string> images,
                                    std::shared_ptr<EventSink> on_event, CancelWatch cancel) {
  emit(on_event, event::Started{});
  // Built before the bridge is asked anything, so unusable settings end the turn early, though
  // Started has already gone out.
  auto client = build_http_client(config);
  if (!client.ok()) co_return err(client.error());

  Turn t;
  t.ctx = ctx;
  t.sink = on_event;
  t.cancel = cancel;
  t.solving = is_solving(*ctx.bridge);
  t.offer = tool_offer(tool_catalogue(*ctx.bridge), t.solving);
  const WrittenTools& tools = t.offer->tools;

  std::string status;
  if (t.solving) {
    // The session is not queried during a calculation; this fixed notice takes the place of its
    // status.
    status = kSolvingNotice;
  } else {
    if (cancel.cancelled()) co_return err(std::string(kCancelled));
    auto s = co_await race_cancel(live_session_status(ctx.bridge), cancel);
    if (!s) co_return err(std::string(kCancelled));
    status = std::move(*s);
  }

  auto prompt = system_prompt();
  if (!prompt.ok()) co_return err(prompt.error());
  // The two system messages must be the first two added: request() puts messages 0 and 1 ahead of
  // the history.
  t.add(text_message("system", std::move(prompt).value()));
  t.add(text_message("system", "Live QUORIN session: " + status));
  t.history = std::move(history);
  // This is 2 here, the index of the user message. The output starts from it, which keeps the
  // system messages out of new_messages.
  const size_t start = t.messages.size();
  Message user = text_message("user", std::move(text));
  user.images = std::move(images);
  t.add(std::move(user));

  // One text buffer serves every delta event of the turn.
  DeltaHandler on_delta = [sink = on_event, text = std::string()](const std::string& piece) mutable {
    if (sink) send_delta_event(*sink, piece, text);
  };
  for (int cycle = 1; cycle <= kMaxRequestsPerTurn; ++cycle) {
    if (cancel.cancelled()) co_return err(std::string(kCancelled));
    // Rebuilt for each request, as the messages added since the last one may have moved those its
    // pointers led to.
    const std::vector<RequestMessage> request = t.request();
    auto answer = co_await stream_chat_completion(**client, config, request, tools, on_delta, cancel);
    if (!answer.ok()) co_return err(answer.error());
    if (answer->cancelled || cancel.cancelled()) co_return err(std::string(kCancelled));
    Message assistant = std::move(answer->message);
    if (!assistant.tool_calls || assistant.tool_calls->empty()) {
      // Copied before the message is moved into the turn, because the event below still needs the
      // text.
      const std::string content = assistant.content.value_or("");
      t.add(std::move(assistant));
      emit(on_event, event::MessageDone{content});
      TurnOutput out;
      out.new_messages.assign(std::make_move_iterator(t.messages.begin() + static_cast<ptrdiff_t>(start)),
                              std::make_move_iterator(t.messages.end()));
      out.queued_previews = std::move(t.queued);
      co_return out;
    }
    t.settle_ids(*assistant.tool_calls, answer->generated_ids);
    // A copy, because the assistant message moves into t.messages, and that vector can reallocate
    // as each call adds its tool message while this loop runs.
    const std::vector<ToolCall> calls = *assistant.tool_calls;
    t.add(std::move(assistant));
    t.screenshots.clear();
    for (const auto& call : calls) {
      // Calls run one after another, so tool messages and queued writes keep the order in which
      // the model asked for them.
      if (!co_await run_tool_call(t, call)) co_return err(std::string(kCancelled));
    }
    add_screenshot_note(t);
  }
  // Reached when the last permitted request still asked for tools. Those calls were carried out,
  // but no request is left to send their results.
  co_return err(std::string("The assistant did not reach an answer within the tool-call limit."));
}

}  // namespace qd
