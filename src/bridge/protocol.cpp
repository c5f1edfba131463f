/*
 * Turns one line of bridge output into the message that the output reader acts on. An unsigned id
 * makes a response whose outcome is either a result or an error built from the wire; failing that,
 * a string method makes a notification. Anything else, malformed JSON included, stays kIgnored.
 */
#include "bridge/protocol.h"

namespace qd {

BridgeError bridge_error_from_wire(const json::Value& error) {
  BridgeError e;
  json::Value data;
  if (error.is_object()) {
    auto it = error.find("data");
    if (it != error.end()) data = *it;
  }
  e.code = "bridge_error";
  if (data.is_object()) {
    auto code = data.find("code");
    if (code != data.end() && code->is_string()) e.code = code->get<std::string>();
    auto hint = data.find("hint");
    if (hint != data.end() && hint->is_string()) e.hint = hint->get<std::string>();
  }
  e.message = "Bridge error";
  if (error.is_object()) {
    auto msg = error.find("message");
    if (msg != error.end() && msg->is_string()) e.message = msg->get<std::string>();
  }
  // Moved last, since code and hint are read out of it above.
  e.data = std::move(data);
  return e;
}

BridgeMessage parse_bridge_line(std::string_view line) {
  BridgeMessage m;
  // Not via json::parse_value: this is the hot path of every answer, and
  // duplicate keys do not matter here (the last one wins either way).
  json::Value v;
  if (!json::parse_plain(line, &v)) v = json::Value::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return m;

  auto id = v.find("id");
  // Tested before the method, so a line carrying both is a response; a negative or string id falls
  // through.
  if (id != v.end() && id->is_number_unsigned()) {
    m.kind = BridgeMessage::Kind::kResponse;
    m.id = id->get<uint64_t>();
    auto error = v.find("error");
    // Presence alone decides: {"id":7,"error":null} fails request 7 with the default code and
    // message.
    if (error != v.end()) {
      m.outcome.emplace(make_err(bridge_error_from_wire(*error)));
    } else {
      auto result = v.find("result");
      // A response with neither member still succeeds, with a null value.
      m.outcome.emplace(result != v.end() ? std::move(*result) : json::Value());
    }
    return m;
  }
  auto method = v.find("method");
  if (method != v.end() && method->is_string()) {
    m.kind = BridgeMessage::Kind::kNotification;
    m.method = method->get<std::string>();
    auto params = v.find("params");
    if (params != v.end()) m.params = std::move(*params);
  }
  return m;
}

}  // namespace qd
