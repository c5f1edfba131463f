/*
 * Derives a conversation's title from its messages and turns a session-list entry into JSON. Both
 * session_title overloads settle on the first message that titles() accepts, so when it holds no
 * text the title is empty and later user messages are not tried.
 */
#include "store/store.h"

namespace qd {

namespace {

constexpr size_t kTitleChars = 60;

// A user message with no content passes too; title_of then returns an empty title for it.
bool titles(const Message& m) {
  return m.role == "user" && !(m.content && starts_with(*m.content, kNotePrefix));  // not the program's notes
}

std::string title_of(const Message* first) {
  if (first == nullptr || !first->content) return "";

  std::string_view rest = *first->content;
  while (true) {
    // On the last line find gives npos, which substr clamps to the text's end.
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (!line.empty()) {
      if (count_scalars(line) <= kTitleChars) return std::string(line);
      return std::string(take_scalars(line, kTitleChars)) + "\u2026";
    }
    if (nl == std::string_view::npos) return "";
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string session_title(const std::vector<Message>& messages) {
  for (const auto& m : messages) {
    if (titles(m)) return title_of(&m);
  }
  return "";
}

std::string session_title(const Transcript& messages) {
  for (const auto& m : messages) {
    if (titles(m->message)) return title_of(&m->message);
  }
  return "";
}

json::OrderedValue session_summary_json(const SessionSummary& s) {
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = s.id;
  o["title"] = s.title;
  o["created_at"] = s.created_at;
  o["updated_at"] = s.updated_at;
  o["change_sets"] = s.change_sets;
  return o;
}

}  // namespace qd
