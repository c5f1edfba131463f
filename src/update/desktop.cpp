// Desktop hand-offs: links to the browser, and the voice-typing command.
#include <gio/gio.h>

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

const char kVoiceTypingUnavailable[] =
    "This desktop has no system voice typing that Quorin Desk can start. Use the microphone button in the "
    "message box instead: it records your speech and types it in through the online voice recognition.";

Status open_url(std::string_view url) {
  std::string link(url);
  // Only web links: a file:// or custom-scheme link would run whatever the
  // desktop associates with it, and more callers than the update may come.
  if (!has_web_scheme(link)) return err("Could not open " + link + ": only http and https links are opened");
  if (link.find('\0') != std::string::npos) return err("Could not open " + link + ": the link holds a NUL byte");
  // GIO starts the default handler for the scheme with the link as one
  // argument (no shell in between) and does not wait for it; the handler is
  // started through an intermediate child that is reaped at once, so no
  // zombie is left behind.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error)) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return err("Could not open " + link + ": " + text);
  }
  return ok_status();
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

Result<json::Value> voice_typing() { return err(kVoiceTypingUnavailable); }

}  // namespace qd
