// The AI service's configuration, its error texts, and the streamed
// chat-completion request.
#include "agent/llm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/ai_build_config.h"

namespace qd {

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::mutex g_key_mutex;
std::optional<std::string> g_kept_key;  // set once keep_ai_api_key ran

std::string ai_api_key() {
  {
    std::lock_guard<std::mutex> lock(g_key_mutex);
    if (g_kept_key) return *g_kept_key;
  }
  return env_text("QUORIN_AI_API_KEY");
}

constexpr std::string_view kBuiltinLabel = "the AI service";

// "The {label} stream broke off: ", without a doubled article for the
// built-in service's label.
std::string stream_broke_prefix(const std::string& label) {
  if (label == kBuiltinLabel) return "The AI service stream broke off: ";
  return "The " + label + " stream broke off: ";
}

// Hands on the answer text with the credential replaced by "***", holding
// back a tail that may yet become the credential with the next piece, so
// that a credential split between pieces never shows either. What it hands
// on, joined, is the redacted answer.
class RedactedPieces {
 public:
  explicit RedactedPieces(std::string_view secret) : secret_(secret) {}

  std::string feed(std::string_view piece) {
    if (secret_.empty()) return std::string(piece);
    pending_ = redact_secret(pending_ + std::string(piece), secret_);
    // The longest tail that is the start of the credential waits.
    size_t keep = std::min(pending_.size(), secret_.size() - 1);
    while (keep > 0 && secret_.compare(0, keep, pending_, pending_.size() - keep, keep) != 0) --keep;
    std::string out = pending_.substr(0, pending_.size() - keep);
    pending_.erase(0, pending_.size() - keep);
    return out;
  }

  // The held tail once no more text comes.
  std::string flush() { return std::exchange(pending_, std::string()); }

 private:
  std::string secret_;
  std::string pending_;
};

}  // namespace

void keep_ai_api_key() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  if (g_kept_key) return;
  char* value = std::getenv("QUORIN_AI_API_KEY");
  g_kept_key = value == nullptr ? std::string() : std::string(value);
  // The initial environment also shows in /proc/<pid>/environ: blank the
  // value where it lies before dropping the variable.
  if (value != nullptr) std::memset(value, 0, std::strlen(value));
  unsetenv("QUORIN_AI_API_KEY");
}

AiClientConfig ai_client_config(const Settings& settings) {
  AiClientConfig c;
  std::string base = trim_unicode_copy(env_text("QUORIN_AI_BASE_URL"));
  c.base_url = base.empty() ? std::string(kBuildAiBaseUrl) : std::move(base);
  c.api_key = ai_api_key();
  c.model = "quorin-desk";
  c.proxy = trim_unicode_copy(settings.ai.proxy);
  c.provider = "builtin";
  c.use_proxy = settings.ai.use_proxy;
  return c;
}

Result<std::shared_ptr<HttpClient>> build_http_client(const AiClientConfig& config) {
  HttpClientOptions o;
  o.use_proxy = config.use_proxy;
  o.proxy = config.proxy;
  o.connect_timeout = std::chrono::seconds(15);
  return HttpClient::create(std::move(o));
}

std::string endpoint_label(std::string_view base_url) {
  std::string_view s = without_trailing_slashes(trim_unicode(base_url));
  const size_t scheme = s.rfind("://");
  if (scheme != std::string_view::npos) s = s.substr(scheme + 3);
  const size_t slash = s.find('/');
  if (slash != std::string_view::npos) s = s.substr(0, slash);
  return std::string(s);
}

std::string api_error_text(std::string_view body) {
  auto v = json::parse_value(body);
  if (v.ok() && v->is_object()) {
    auto e = v->find("error");
    if (e != v->end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) return m->get<std::string>();
    }
  }
  return trim_unicode_copy(body);
}

const char kNoAiServiceError[] =
    "No AI service is configured. Set QUORIN_AI_BASE_URL (and QUORIN_AI_API_KEY) before starting Quorin Desk; "
    "see the README.";

std::string missing_key_error(const AiClientConfig& config) {
  return "No API key is configured for " + endpoint_label(config.base_url) +
         ". Set QUORIN_AI_API_KEY before starting Quorin Desk.";
}

std::optional<std::string> missing_configuration_error(const AiClientConfig& config) {
  if (trim_unicode(config.base_url).empty()) return std::string(kNoAiServiceError);
  if (trim_unicode(config.api_key).empty()) return missing_key_error(config);
  return std::nullopt;
}

std::vector<json::Value> request_messages(const std::vector<Message>& messages) {
  std::vector<json::Value> out(messages.size());
  size_t users_seen = 0;  // user messages from the newest back to this one
  for (size_t k = messages.size(); k-- > 0;) {
    const Message& m = messages[k];
    if (m.role == "user") ++users_seen;
    json::Value v = json::Value::object();
    v["role"] = m.role;
    if (m.content) v["content"] = *m.content;
    if (m.tool_calls) {
      json::Value calls = json::Value::array();
      for (const auto& c : *m.tool_calls) calls.push_back(tool_call_value(c));
      v["tool_calls"] = std::move(calls);
    }
    if (m.tool_call_id) v["tool_call_id"] = *m.tool_call_id;
    if (!m.images.empty()) {
      const std::string text = m.content.value_or("");
      if (users_seen <= 3) {
        json::Value parts = json::Value::array();
        parts.push_back({{"type", "text"}, {"text", text}});
        for (const auto& url : m.images) {
          parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
        }
        v["content"] = std::move(parts);
      } else {
        v["content"] = text + "\n[" + std::to_string(m.images.size()) + " image(s) attached earlier, not sent again]";
      }
    }
    out[k] = std::move(v);
  }
  return out;
}

namespace {

// Appends `v` byte for byte as json::dump writes it. Strings, the bulk of a
// request (history, tool results, the tool catalogue), go through the JSON
// writer's quick string quoting; a float or anything unusual is left to
// json::dump itself.
void append_value(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      json::append_quoted(out, v.get_ref<const std::string&>());
      return;
    case json::Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        json::append_quoted(out, key);
        out += ':';
        append_value(out, item);
      }
      out += '}';
      return;
    }
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::null: out += "null"; return;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case json::Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    default: out += json::dump(v); return;
  }
}

// One message as request_messages shapes it, written straight: its keys in
// byte order (content, role, tool_call_id, tool_calls). `send_images` says
// whether it is among the three newest user messages or after them.
void append_message(std::string& out, const Message& m, bool send_images) {
  out += '{';
  if (!m.images.empty()) {
    const std::string_view text = m.content ? std::string_view(*m.content) : std::string_view();
    out += "\"content\":";
    if (send_images) {
      out += "[{\"text\":";
      json::append_quoted(out, text);
      out += ",\"type\":\"text\"}";
      for (const auto& url : m.images) {
        out += ",{\"image_url\":{\"url\":";
        json::append_quoted(out, url);
        out += "},\"type\":\"image_url\"}";
      }
      out += ']';
    } else {
      json::append_quoted(out, std::string(text) + "\n[" + std::to_string(m.images.size()) +
                                   " image(s) attached earlier, not sent again]");
    }
    out += ',';
  } else if (m.content) {
    out += "\"content\":";
    json::append_quoted(out, *m.content);
    out += ',';
  }
  out += "\"role\":";
  json::append_quoted(out, m.role);
  if (m.tool_call_id) {
    out += ",\"tool_call_id\":";
    json::append_quoted(out, *m.tool_call_id);
  }
  if (m.tool_calls) {
    out += ",\"tool_calls\":[";
    bool first = true;
    for (const auto& c : *m.tool_calls) {
      if (!first) out += ',';
      first = false;
      out += "{\"function\":{\"arguments\":";
      json::append_quoted(out, c.function.arguments);
      out += ",\"name\":";
      json::append_quoted(out, c.function.name);
      out += "},\"id\":";
      json::append_quoted(out, c.id);
      out += ",\"type\":";
      json::append_quoted(out, c.type);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

WrittenTools write_tools(const json::Value& tools) {
  WrittenTools out;
  if (tools.is_null() || (tools.is_array() && tools.empty())) return out;
  append_value(out.json, tools);
  return out;
}

std::string chat_request_body(const AiClientConfig& config, const std::vector<Message>& messages,
                              const json::Value& tools) {
  return chat_request_body(config, messages, write_tools(tools));
}

std::string request_message_text(const Message& m) {
  std::string out;
  append_message(out, m, false);
  return out;
}

std::string chat_request_body(const AiClientConfig& config, const std::vector<Message>& messages,
                              const WrittenTools& tools) {
  std::vector<RequestMessage> list;
  list.reserve(messages.size());
  for (const auto& m : messages) list.push_back(RequestMessage{&m, nullptr});
  return chat_request_body(config, list, tools);
}

std::string chat_request_body(const AiClientConfig& config, const std::vector<RequestMessage>& messages,
                              const WrittenTools& tools) {
  // The messages as request_messages shapes them, without building them
  // first; a text written beforehand is taken as it is, so a long
  // conversation's history is not written again for every request.
  size_t users_left = 0;  // user messages from this one to the newest
  size_t size = 64 + config.model.size() + tools.json.size();
  for (const auto& r : messages) {
    users_left += r.message->role == "user" ? 1 : 0;
    size += r.written != nullptr ? r.written->size() + 1 : 0;
  }
  // The top level keeps this order (model first), so it is written by hand;
  // everything inside is a generic value with its keys in byte order.
  std::string body;
  body.reserve(size);
  body += "{\"model\":";
  json::append_quoted(body, config.model);
  body += ",\"messages\":[";
  for (size_t k = 0; k < messages.size(); ++k) {
    if (k > 0) body += ',';
    const Message& m = *messages[k].message;
    const bool send_images = users_left <= 3 && !m.images.empty();
    const std::string* written = messages[k].written;
    if (!send_images && written != nullptr && !written->empty()) {
      body += *written;
    } else {
      append_message(body, m, users_left <= 3);
    }
    if (m.role == "user") --users_left;
  }
  body += ']';
  if (!tools.json.empty()) {
    body += ",\"tools\":";
    body += tools.json;
  }
  body += ",\"temperature\":0.2,\"stream\":true}";
  return body;
}

Task<Result<ChatOutcome>> stream_chat_completion(HttpClient& client, const AiClientConfig& config,
                                                 const std::vector<Message>& messages, const json::Value& tools,
                                                 DeltaHandler on_delta, CancelWatch cancel) {
  const WrittenTools written = write_tools(tools);
  co_return co_await stream_chat_completion(client, config, messages, written, std::move(on_delta), std::move(cancel));
}

Task<Result<ChatOutcome>> stream_chat_completion(HttpClient& client, const AiClientConfig& config,
                                                 const std::vector<Message>& messages, const WrittenTools& tools,
                                                 DeltaHandler on_delta, CancelWatch cancel) {
  std::vector<RequestMessage> list;
  list.reserve(messages.size());
  for (const auto& m : messages) list.push_back(RequestMessage{&m, nullptr});
  co_return co_await stream_chat_completion(client, config, list, tools, std::move(on_delta), std::move(cancel));
}

Task<Result<ChatOutcome>> stream_chat_completion(HttpClient& client, const AiClientConfig& config,
                                                 const std::vector<RequestMessage>& messages,
                                                 const WrittenTools& tools, DeltaHandler on_delta,
                                                 CancelWatch cancel) {
  const std::string label =
      config.provider == "builtin" ? std::string(kBuiltinLabel) : endpoint_label(config.base_url);
  if (auto missing = missing_configuration_error(config)) co_return err(std::move(*missing));
  // A service may echo the credential (in an error message above all): no
  // text of the service leaves here with it.
  const std::string secret = redactable_credential(config.api_key);
  auto failed = [&secret](std::string text) -> Result<ChatOutcome> { return err(redact_secret(std::move(text), secret)); };
  if (cancel.cancelled()) co_return ChatOutcome{true, {}, {}};

  HttpRequest request = HttpRequest::post_json(std::string(without_trailing_slashes(config.base_url)) +
                                                   "/chat/completions",
                                               chat_request_body(config, messages, tools));
  request.bearer_token = config.api_key;

  // The transfer watches the cancel itself; every wake-up looks at it first.
  auto opened = co_await client.open(std::move(request), cancel);
  if (cancel.cancelled()) co_return ChatOutcome{true, {}, {}};
  if (!opened.ok()) co_return failed("Request to " + label + " failed: " + error_chain_text(opened.error()));
  std::unique_ptr<HttpStream> stream = std::move(opened.value());

  if (!stream->success()) {
    const std::string body = co_await stream->read_prefix(kMaxErrorBody);
    if (cancel.cancelled()) co_return ChatOutcome{true, {}, {}};
    co_return failed(label + " returned " + status_text(stream->status()) + ": " +
                     api_error_text(to_valid_utf8(body)));
  }

  StreamState state;
  std::vector<std::string> pieces;
  RedactedPieces shown(secret);
  auto hand_out = [&] {
    if (!on_delta) return;
    for (const auto& piece : pieces) {
      std::string text = shown.feed(piece);
      if (!text.empty()) on_delta(text);
    }
  };
  // Text held back as a possible start of the credential is answer text
  // after all once the answer stops, however it stops.
  auto hand_out_rest = [&] {
    std::string rest = shown.flush();
    if (on_delta && !rest.empty()) on_delta(rest);
  };
  // A fault of the stream itself (a cut, the answer cap, an error the service
  // reports partway) breaks the stream; a chunk that cannot be read is the
  // service's fault in the answer.
  auto stream_failure = [&](const std::string& text) {
    return (state.too_long || state.service_error ? stream_broke_prefix(label) : label + ": ") + text;
  };
  for (;;) {
    auto chunk = co_await stream->next_chunk();
    if (cancel.cancelled()) {
      stream->abort();
      co_return ChatOutcome{true, {}, {}};
    }
    if (!chunk.ok()) {
      hand_out_rest();
      co_return failed(stream_broke_prefix(label) + error_chain_text(chunk.error()));
    }
    if (!chunk->has_value()) break;
    auto fed = feed_stream_into(state, **chunk, pieces);
    // The lines before a fault were received whole: they are handed out
    // whatever the split of the bytes between reads, then the call fails.
    hand_out();
    if (!fed.ok()) {
      hand_out_rest();
      co_return failed(stream_failure(fed.error()));
    }
  }
  hand_out_rest();
  auto message = finish_stream(state);
  if (!message.ok()) co_return failed(stream_failure(message.error()));
  Message& m = *message;
  if (m.content) m.content = redact_secret(std::move(*m.content), secret);
  if (m.tool_calls) {
    for (auto& call : *m.tool_calls) {
      call.function.name = redact_secret(std::move(call.function.name), secret);
      call.function.arguments = redact_secret(std::move(call.function.arguments), secret);
    }
  }
  co_return ChatOutcome{false, std::move(*message), std::move(state.generated_ids)};
}

}  // namespace qd
