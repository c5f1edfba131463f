// A page call's payload on its way to a command: the JSON arguments through
// every argument reader (and the images of chat_send into a stored and a
// requested message), or base64 text through the raw-byte payload. The first
// byte chooses which; the rest is the page's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

#include "agent/llm.h"
#include "agent/messages.h"
#include "commands.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

class NullSink : public qd::EventSink {
 public:
  void deliver(const std::string&) override {}
};

const char* const kKeys[] = {"conversationId", "text", "images", "onEvent", "settings", "count", "save", "path",
                             "key", "direction", ""};

template <typename R>
void check_reader(const R& r, const std::string& prefix) {
  if (!r.ok()) check(r.error().starts_with(prefix));
}

void json_payload(std::string_view text) {
  auto parsed = qd::json::parse_value(text);
  // The shell passes an empty object when the page's arguments do not read.
  qd::json::Value payload = parsed.ok() ? std::move(*parsed) : qd::json::Value::object();
  uint64_t opened = UINT64_MAX;
  qd::Args args("chat_send", payload, [&opened](uint64_t id) -> std::shared_ptr<qd::EventSink> {
    opened = id;
    return std::make_shared<NullSink>();
  });
  for (const char* key : kKeys) {
    const std::string prefix = std::string("invalid args `") + key + "` for command `chat_send`: ";
    const qd::json::Value* given = payload.is_object() && payload.contains(key) ? &payload[key] : nullptr;
    auto t = args.text(key);
    check_reader(t, prefix);
    if (t.ok()) check(given && given->is_string() && given->get<std::string>() == *t);
    auto n = args.u64(key);
    check_reader(n, prefix);
    if (n.ok()) check(given && given->is_number_unsigned() && given->get<uint64_t>() == *n);
    check_reader(args.boolean(key), prefix);
    check_reader(args.opt_boolean(key), prefix);
    check_reader(args.opt_u64(key), prefix);
    check_reader(args.opt_text(key), prefix);
    auto s = args.settings(key);
    check_reader(s, prefix);
    if (s.ok()) check(qd::parse_settings(qd::settings_file_text(*s)).ok());
    opened = UINT64_MAX;
    auto c = args.channel(key);
    check_reader(c, prefix);
    if (c.ok()) check(*c != nullptr && opened == (*given)[std::string(qd::shell::kChannelKey)].get<uint64_t>());

    auto images = args.opt_text_list(key);
    check_reader(images, prefix);
    if (!images.ok() || !images->has_value()) continue;
    // What chat_send keeps of a message with these images: the stored text
    // reads back the same, and the chat request is one JSON text.
    qd::Message m;
    m.role = "user";
    m.content = t.ok() ? *t : std::string("look");
    m.images = **images;
    auto back = qd::read_message(qd::write_message(m));
    check(back.ok() && *back == m);
    for (const auto& v : qd::request_messages({m})) check(qd::json::parse_value(qd::json::dump(v)).ok());
  }
}

void bytes_payload(std::string_view text) {
  const qd::shell::Bytes raw = qd::shell::bytes_from_base64(text);
  check(raw.data.size() <= text.size() / 4 * 3 + 2);
  // What the page's encoder makes of these bytes decodes to them again.
  gchar* again = g_base64_encode(reinterpret_cast<const guchar*>(raw.data.data()), raw.data.size());
  check(qd::shell::bytes_from_base64(again).data == raw.data);
  g_free(again);

  qd::Args args("voice_transcribe", raw, nullptr);
  check(args.bytes() != nullptr && args.bytes()->data == raw.data);
  for (const char* key : kKeys) {
    auto r = args.text(key);
    check(!r.ok() && r.error().find("used a bytes payload") != std::string::npos);
    check(!args.channel(key).ok() && !args.settings(key).ok() && !args.opt_text_list(key).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    bytes_payload(text);
  } else {
    json_payload(text);
  }
  return 0;
}
