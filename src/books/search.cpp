// The manuals search: a plain line-by-line scan of every chapter.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "books/books.h"

namespace qd::books {

namespace {

constexpr size_t kMaxHeadingMarks = 6;
// Compared with the cleaned line, so a marker wrapped in bold marks is recognised too.
constexpr std::string_view kPageMarker = "Page: ";
constexpr std::string_view kEllipsis = "\u2026";

// Full Unicode lower-case mapping (context-sensitive final sigma included).
std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would not
  // become "i". Query terms and lines both pass through here, which is what makes them comparable.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Splits at Unicode white space and lower-cases each word, so "  Install  Driver" gives "install"
// and "driver". Repeated words are kept. A blank query gives an empty list, which search_manuals
// must catch.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t end) {
    // Skips the empty stretches between adjacent spaces; an empty term would match every line.
    if (end > start) terms.push_back(lower(query.substr(start, end - start)));
  };
  while (i < query.size()) {
    char32_t cp = 0;
    size_t n = decode_utf8(query, i, &cp);
    if (n == 0) {  // an invalid byte is part of a term
      ++i;
      continue;
    }
    if (is_unicode_white_space(cp)) {
      flush(i);
      start = i + n;
    }
    i += n;
  }
  flush(query.size());
  return terms;
}

// Images become "…" (an image mark without ')' ends the text), bold marks
// vanish, white space is trimmed.
std::string clean(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  for (;;) {
    size_t mark = rest.find("![");
    if (mark == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, mark));
    size_t close = rest.find(')', mark);
    if (close == std::string_view::npos) break;
    out.append(kEllipsis);
    rest = rest.substr(close + 1);
  }
  std::string unbolded;
  unbolded.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    // Near the end compare sees just the one character left, so a lone '*' is kept; "***" leaves
    // one '*'.
    if (out.compare(i, 2, "**") == 0) {
      i += 2;
    } else {
      unbolded += out[i++];
    }
  }
  // Trimming comes last because removing marks can expose white space: "** a **" becomes "a".
  return trim_unicode_copy(unbolded);
}

// Byte offset of the `n`th code point (the end when there are fewer).
size_t offset_of_char(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    char32_t cp = 0;
    size_t len = decode_utf8(s, i, &cp);
    // An invalid byte counts as one character, which keeps the loop moving forward.
    i += len == 0 ? 1 : len;
    --n;
  }
  return i;
}

// Cuts a window of kSnippetChars around the first match of the first term. With 500 characters and
// the match at 100, it starts at 40 and ends at 220, with an ellipsis on both sides. With the
// match at 480, the start of 420 is pulled back to 320, and only the front gets one.
std::string snippet(const std::string& cleaned, const std::string& lowered, const std::string& first_term) {
  const size_t n = count_scalars(cleaned);
  if (n <= kSnippetChars) return cleaned;
  size_t at = lowered.find(first_term);
  // Counted in characters, not bytes, because lower-casing can change how many bytes a character
  // takes.
  size_t p = at == std::string::npos ? 0 : count_scalars(std::string_view(lowered).substr(0, at));
  size_t start = p < kSnippetLead ? 0 : p - kSnippetLead;
  // The subtraction cannot wrap, since texts of up to kSnippetChars have already returned.
  start = std::min(start, n - kSnippetChars);
  const size_t from = offset_of_char(cleaned, start);
  const size_t to = offset_of_char(cleaned, start + kSnippetChars);
  std::string out;
  if (start > 0) out.append(kEllipsis);
  out.append(cleaned, from, to - from);
  if (start + kSnippetChars < n) out.append(kEllipsis);
  return out;
}

// Scans the text once and carries the latest heading along, so a body hit reports the heading it
// stands under. Lines before the first heading report none.
void search_chapter(const Book& book, const Chapter& chapter, std::string_view text,
                    const std::vector<std::string>& terms, std::vector<ManualHit>* heading_hits,
                    std::vector<ManualHit>* body_hits) {
  std::optional<std::string> heading;
  std::optional<uint64_t> heading_index;
  uint64_t counter = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // A final newline ends the loop here, so it adds no empty last line.
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (eol != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t marks = 0;
    while (marks < line.size() && line[marks] == '#') ++marks;
    // "## Setup" has two marks followed by a space and is a heading. "#Setup" and a line with
    // seven marks are body text.
    const bool is_heading = marks >= 1 && marks <= kMaxHeadingMarks && line.size() > marks && line[marks] == ' ';
    std::string_view searched = line;
    if (is_heading) {
      searched = trim_unicode(line.substr(marks));
      // Kept with its image and bold marks; cleaning affects only matching and the snippet.
      heading = std::string(searched);
      // Counts from 0 and advances before the skips below, so headings that are empty or do not
      // match still take a number.
      heading_index = counter++;
    }
    std::string cleaned = clean(searched);
    if (cleaned.empty() || starts_with(cleaned, kPageMarker)) continue;
    std::string lowered = lower(cleaned);
    bool all = std::all_of(terms.begin(), terms.end(),
                           [&lowered](const std::string& t) { return lowered.find(t) != std::string::npos; });
    if (!all) continue;
    // terms[0] exists because search_manuals returns early without terms. The heading values are
    // copied, not moved, as the following lines need them too.
    ManualHit hit{book.id, chapter.file, chapter.title, heading, heading_index, snippet(cleaned, lowered, terms[0])};
    (is_heading ? heading_hits : body_hits)->push_back(std::move(hit));
  }
}

json::OrderedValue opt_text(const std::optional<std::string>& v) {
  return v ? json::OrderedValue(*v) : json::OrderedValue(nullptr);
}

}  // namespace

// Collects every match before applying the limit, so total is complete and headings from late
// chapters still come ahead of body lines. With 3 heading hits, 10 body hits and a limit of 5, the
// result holds 3 headings, 2 body lines and a total of 13.
ManualSearchResult search_manuals(const ManualsSource& source, const std::vector<Book>& books,
                                  std::string_view query, uint64_t limit) {
  ManualSearchResult result;
  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty()) return result;
  std::vector<ManualHit> heading_hits;
  std::vector<ManualHit> body_hits;
  for (const Book& book : books) {
    for (const Chapter& chapter : book.chapters) {
      auto text = chapter_text(source, book.id + "/" + chapter.file);
      if (!text.ok()) continue;  // unreadable chapters are left out silently
      search_chapter(book, chapter, *text, terms, &heading_hits, &body_hits);
    }
  }
  result.total = heading_hits.size() + body_hits.size();
  for (auto* list : {&heading_hits, &body_hits}) {
    for (ManualHit& h : *list) {
      // Leaves only the inner loop; if the headings used up the limit, the same test stops the
      // body list at its first hit.
      if (result.hits.size() >= limit) break;
      result.hits.push_back(std::move(h));
    }
  }
  return result;
}

json::OrderedValue manual_search_to_json(const ManualSearchResult& result) {
  json::OrderedValue hits = json::OrderedValue::array();
  for (const ManualHit& h : result.hits) {
    json::OrderedValue v = json::OrderedValue::object();
    v["book"] = h.book;
    v["file"] = h.file;
    v["chapter"] = h.chapter;
    v["heading"] = opt_text(h.heading);
    // Tested for presence, not for value: index 0 is the chapter's first heading and must not turn
    // into null.
    v["heading_index"] = h.heading_index ? json::OrderedValue(*h.heading_index) : json::OrderedValue(nullptr);
    v["snippet"] = h.snippet;
    hits.push_back(std::move(v));
  }
  json::OrderedValue out = json::OrderedValue::object();
  out["hits"] = std::move(hits);
  out["total"] = result.total;
  return out;
}

}  // namespace qd::books
