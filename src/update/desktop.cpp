// Desktop hand-offs: links to the browser, and the voice-typing command.
#include "platform/platform.h"
#include "update/update.h"
#include "update/update_build_config.h"

namespace qd {
namespace {

bool has_web_scheme(std::string_view url) {
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return lower_starts("https://") || lower_starts("http://");
}

}  // namespace

// Names the page's recording control by its label: the page never offers a
// voice typing button here, so "the microphone button" would point at nothing.
const char kVoiceTypingUnavailable[] =
    "This system has no voice typing that Quorin Desk can start. Use \"Online voice recognition\" in the "
    "message box instead: it records your speech and types the recognised text in.";

Status open_url(std::string_view url) {
  std::string link(url);
  // Only web links: a file:// or custom-scheme link would run whatever the
  // desktop associates with it, and more callers than the update may come.
  if (!has_web_scheme(link)) return err("Could not open " + link + ": only http and https links are opened");
  if (link.find('\0') != std::string::npos) return err("Could not open " + link + ": the link holds a NUL byte");
  // The one opener every outside program is started through: the handler
  // runs under the user's own umask, so the browser saves downloads as the
  // user expects.
  return platform::open_in_browser(link);
}

const char kNoWebsite[] = "This build has no web site.";

std::string website_url() { return std::string(trim_unicode(kWebsiteUrl)); }

bool website_configured() { return !website_url().empty(); }

Result<json::Value> open_website_at(std::string_view url, const UrlOpener& open) {
  if (trim_unicode(url).empty()) return err(std::string(kNoWebsite));
  if (Status st = open(std::string(url)); !st.ok()) return err(std::move(st).error());
  return json::Value(nullptr);
}

Result<json::Value> open_website() { return open_website_at(website_url(), open_url); }

bool voice_typing_available() { return false; }

Result<json::Value> voice_typing() { return err(kVoiceTypingUnavailable); }

json::OrderedValue voice_typing_check() {
  json::OrderedValue out = json::OrderedValue::object();
  out["available"] = voice_typing_available();
  return out;
}

}  // namespace qd
