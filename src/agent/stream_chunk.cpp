// The two readers of a streamed chat chunk.
#include "agent/stream_chunk.h"

#include <charconv>
#include <cstring>

#include "agent/llm.h"
#include "core/text.h"

namespace qd {

// ---- Strict reader -------------------------------------------------------------

namespace {

Status read_function_delta(const json::Node& n, StreamFunctionDelta* out) {
  return json::read_record(n, "FunctionDelta",
                           {{"name", false, [&](const json::Node& v) { return json::read_opt_string(v, &out->name); }},
                            {"arguments", false,
                             [&](const json::Node& v) { return json::read_opt_string(v, &out->arguments); }}});
}

Status read_tool_call_delta(const json::Node& n, StreamToolCallDelta* out) {
  return json::read_record(
      n, "ToolCallDelta",
      {{"index", false, [&](const json::Node& v) { return json::read_u64(v, &out->index); }},
       {"id", false, [&](const json::Node& v) { return json::read_opt_string(v, &out->id); }},
       {"function", false, [&](const json::Node& v) -> Status {
          if (v.is_null()) {
            out->function.reset();
            return {};
          }
          StreamFunctionDelta f;
          Status st = read_function_delta(v, &f);
          if (st.ok()) out->function = std::move(f);
          return st;
        }}});
}

Status read_delta(const json::Node& n, StreamDelta* out) {
  return json::read_record(
      n, "Delta",
      {{"content", false, [&](const json::Node& v) { return json::read_opt_string(v, &out->content); }},
       {"tool_calls", false, [&](const json::Node& v) {
          out->tool_calls.clear();
          return json::read_list(v, [&](const json::Node& item) -> Status {
            StreamToolCallDelta d;
            Status st = read_tool_call_delta(item, &d);
            if (!st.ok()) return st;
            if (d.index > kMaxToolCallIndex) {
              return err(json::with_pos("tool call index " + std::to_string(d.index) + " is above the limit of " +
                                            std::to_string(kMaxToolCallIndex),
                                        item.begin));
            }
            out->tool_calls.push_back(std::move(d));
            return {};
          });
        }}});
}

Status read_choice(const json::Node& n, StreamDelta* out) {
  return json::read_record(n, "ChunkChoice",
                           {{"delta", false, [&](const json::Node& v) { return read_delta(v, out); }}});
}

// An error object's "message" when it is a text; else the text itself, or
// the value's JSON.
std::string error_message(const json::Node& v) {
  if (v.kind == json::Node::Kind::kString) return v.string;
  if (v.kind == json::Node::Kind::kObject) {
    for (const auto& m : v.members) {
      if (m.key == "message" && m.node().kind == json::Node::Kind::kString) return m.node().string;
    }
  }
  return json::dump(json::node_to_value(v));
}

Status read_chunk(const json::Node& n, StreamChunk* out) {
  return json::read_record(n, "Chunk",
                           {{"choices", false,
                             [&](const json::Node& v) {
                               out->deltas.clear();
                               return json::read_list(v, [&](const json::Node& item) -> Status {
                                 StreamDelta d;
                                 Status st = read_choice(item, &d);
                                 if (st.ok()) out->deltas.push_back(std::move(d));
                                 return st;
                               });
                             }},
                            {"error", false, [&](const json::Node& v) -> Status {
                               if (v.is_null()) {
                                 out->error.reset();
                               } else {
                                 out->error = error_message(v);
                               }
                               return {};
                             }}});
}

}  // namespace

Result<StreamChunk> read_stream_chunk(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node.ok()) return err(std::move(node).error());
  StreamChunk chunk;
  Status st = read_chunk(*node, &chunk);
  if (!st.ok()) return err(std::move(st).error());
  return chunk;
}

// ---- Quick reader --------------------------------------------------------------

namespace {

// One pass over the text, no tree. Every method answers false when the text
// leaves the shapes it knows (or is not JSON at all); nothing it gives up on
// is ever reported from here.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : s_(text) {}

  bool chunk(StreamChunk* out) {
    bool choices = false, error = false;
    const bool ok = object([&](std::string_view key) {
      // Only a null error is read here; a reported error is the strict
      // reader's to decide.
      if (key == "error") {
        if (error || !at('n')) return false;
        error = true;
        return literal("null");
      }
      if (key != "choices") return skip_value();
      if (choices) return false;
      choices = true;
      return array([&] {
        out->deltas.emplace_back();
        return choice(&out->deltas.back());
      });
    });
    if (!ok) return false;
    skip_ws();
    return i_ == s_.size();
  }

 private:
  bool choice(StreamDelta* out) {
    bool seen = false;
    return object([&](std::string_view key) {
      if (key != "delta") return skip_value();
      if (seen) return false;
      seen = true;
      return delta(out);
    });
  }

  bool delta(StreamDelta* out) {
    bool content = false, tool_calls = false;
    return object([&](std::string_view key) {
      if (key == "content") {
        if (content) return false;
        content = true;
        return opt_string(&out->content);
      }
      if (key == "tool_calls") {
        if (tool_calls) return false;
        tool_calls = true;
        return array([&] {
          out->tool_calls.emplace_back();
          return tool_call(&out->tool_calls.back());
        });
      }
      return skip_value();
    });
  }

  bool tool_call(StreamToolCallDelta* out) {
    bool index = false, id = false, function = false;
    return object([&](std::string_view key) {
      if (key == "index") {
        if (index) return false;
        index = true;
        return small_index(&out->index);
      }
      if (key == "id") {
        if (id) return false;
        id = true;
        return opt_string(&out->id);
      }
      if (key == "function") {
        if (function) return false;
        function = true;
        if (at('n')) return literal("null");
        out->function.emplace();
        return function_delta(&*out->function);
      }
      return skip_value();
    });
  }

  bool function_delta(StreamFunctionDelta* out) {
    bool name = false, arguments = false;
    return object([&](std::string_view key) {
      if (key == "name") {
        if (name) return false;
        name = true;
        return opt_string(&out->name);
      }
      if (key == "arguments") {
        if (arguments) return false;
        arguments = true;
        return opt_string(&out->arguments);
      }
      return skip_value();
    });
  }

  // ---- JSON pieces ----

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool at(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }

  // An object whose members `member` reads: it is called at each value with
  // the member's key (valid until the value is read).
  template <typename F>
  bool object(F&& member) {
    if (!at('{')) return false;
    ++i_;
    if (at('}')) {
      ++i_;
      return true;
    }
    for (;;) {
      std::string_view key;
      if (!at('"') || !text(&key, &key_)) return false;
      if (!at(':')) return false;
      ++i_;
      skip_ws();
      if (!member(key)) return false;
      if (at(',')) {
        ++i_;
        continue;  // a trailing comma then fails at the missing key
      }
      if (!at('}')) return false;
      ++i_;
      return true;
    }
  }

  template <typename F>
  bool array(F&& item) {
    if (!at('[')) return false;
    ++i_;
    if (at(']')) {
      ++i_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      if (at(',')) {
        ++i_;
        continue;
      }
      if (!at(']')) return false;
      ++i_;
      return true;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool opt_string(std::optional<std::string>* out) {
    if (at('n')) {
      out->reset();
      return literal("null");
    }
    if (!at('"')) return false;
    std::string_view t;
    if (!text(&t, &scratch_)) return false;
    out->emplace(t);
    return true;
  }

  // Another key's value: only a string, number, boolean or null.
  bool skip_value() {
    if (!at('"')) {
      if (i_ >= s_.size()) return false;
      switch (s_[i_]) {
        case 'n': return literal("null");
        case 't': return literal("true");
        case 'f': return literal("false");
        default: return number(nullptr);
      }
    }
    std::string_view t;
    return text(&t, &scratch_);
  }

  // A tool call's index: a plain unsigned integer within the limit.
  bool small_index(uint64_t* out) {
    skip_ws();
    return number(out) && *out <= kMaxToolCallIndex;
  }

  // A number as the strict parser reads it. With `out`, only an unsigned
  // integer that fits 64 bits is taken; without, any number whose value is
  // surely finite (no exponent, at most 300 characters).
  bool number(uint64_t* out) {
    const size_t start = i_;
    const size_t n = s_.size();
    bool is_int = true;
    if (i_ < n && s_[i_] == '-') ++i_;
    if (i_ >= n) return false;
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < n && is_digit(s_[i_])) return false;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < n && is_digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (i_ < n && s_[i_] == '.') {
      is_int = false;
      ++i_;
      if (i_ >= n || !is_digit(s_[i_])) return false;
      while (i_ < n && is_digit(s_[i_])) ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) return false;
    if (out == nullptr) return i_ - start <= 300;
    if (!is_int || s_[start] == '-') return false;
    const auto r = std::from_chars(s_.data() + start, s_.data() + i_, *out);
    return r.ec == std::errc() && r.ptr == s_.data() + i_;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // At the opening quote: the decoded string, seen where it lies when it is
  // plain ASCII without escapes (nearly every key and value), else decoded
  // into `buf`.
  bool text(std::string_view* out, std::string* buf) {
    const size_t j = plain_json_text_end(s_, i_ + 1);
    if (j < s_.size() && s_[j] == '"') {
      *out = s_.substr(i_ + 1, j - i_ - 1);
      i_ = j + 1;
      return true;
    }
    if (!string(buf)) return false;
    *out = *buf;
    return true;
  }

  // At the opening quote: the decoded string (well-formed UTF-8 and the
  // escapes of JSON, a surrogate pair as one character), the strict
  // parser's bytes exactly.
  bool string(std::string* out) {
    ++i_;
    out->clear();
    for (;;) {
      size_t j = i_;
      for (;;) {
        j = plain_json_text_end(s_, j);
        if (j >= s_.size() || static_cast<unsigned char>(s_[j]) < 0x80) break;
        char32_t cp;
        const size_t len = decode_utf8(s_, j, &cp);
        if (len == 0) return false;
        j += len;
      }
      out->append(s_.data() + i_, j - i_);
      i_ = j;
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\' || i_ >= s_.size()) return false;  // a control character, or a cut escape
      const char e = s_[i_++];
      if (const int plain = json_short_escape(e); plain >= 0) {
        out->push_back(static_cast<char>(plain));
        continue;
      }
      switch (e) {
        case 'u': {
          char32_t cp = 0;
          if (read_json_unicode_escape(s_, &i_, &cp) != JsonUnicodeEscape::kOk) return false;
          append_utf8(*out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string key_;
  std::string scratch_;
};

}  // namespace

bool read_stream_chunk_quick(std::string_view text, StreamChunk* out) {
  out->deltas.clear();
  out->error.reset();
  return QuickReader(text).chunk(out);
}

}  // namespace qd
