// The update check, the connection test and the small desktop commands.
//
// The maker publishes one signed JSON document, the update manifest, on its
// release server. update_check fetches it, proves it genuine (Ed25519 over a
// canonical JSON form, checked strictly), and compares its versions with the
// running one; update_open_download does the same again and hands the
// download link to the browser when it points at the release server itself.
// Nothing is downloaded or installed by the program, and nothing is kept
// between calls.
//
// test_connection probes the maker's web service and the AI service with the
// proxy choice of settings the user has not saved yet. open_website and
// open_url hand http(s) links to the desktop's browser; voice_typing has no
// system dictation to call on this platform and says so.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "settings.h"

namespace qd {

// ---- Canonical JSON ------------------------------------------------------------

// Deeper nesting than this is refused before any signature work: a manifest
// has two levels, and the writer below recurses.
inline constexpr size_t kMaxCanonicalDepth = 64;

// The signed form of a JSON value: no white space; object members sorted by
// the bytes of their keys; integers as plain decimals, other numbers in the
// JSON writer's shortest round-trip form; strings by canonical_string.
// Fails only for nesting deeper than kMaxCanonicalDepth.
Result<std::string> canonical_json(const json::Value& value);
// A text as one JSON string: quotation mark and backslash escaped, \b \t \n
// \f \r, other controls as \u00xx (lower-case hex), everything else as its
// bytes ("/" and non-ASCII included).
std::string canonical_string(std::string_view text);

// ---- Base64 and signatures ------------------------------------------------------

// Standard alphabet, "=" padding required and canonical, unused bits of the
// last character zero; nullopt for anything else.
std::optional<std::string> base64_decode_strict(std::string_view text);
std::string base64_encode(std::string_view bytes);

// The release key compiled into this build, as Base64 of its 44-byte DER
// SubjectPublicKeyInfo; empty when the build has none.
std::string release_public_key();
// True when the build carries both an update manifest address and the key
// that signs it (QD_UPDATE_MANIFEST_URL, QD_UPDATE_PUBLIC_KEY). No key is
// built in otherwise: such a build has no update check.
bool update_server_configured();

// Checks `signature` (Base64, white space around it allowed) over
// canonical_json(value) with Ed25519 in its strict form: S below the group
// order, R and the key canonical curve points of more than small order.
// `public_key` is Base64 of a bare 32-byte key or of its DER
// SubjectPublicKeyInfo. Errors: "The signature is not valid base64.",
// "The signature has the wrong length.", "The signature does not match.",
// a text naming the embedded public key when that key is unusable.
Status verify_signature(const json::Value& value, std::string_view signature,
                        std::string_view public_key = release_public_key());

// ---- Versions ---------------------------------------------------------------------

// The version of this program.
std::string running_version();

// "v1.2.3-rc.1+build": numbers {1,2,3}, pre-release "rc.1". Leading "v"s and
// build information are dropped; a piece that is not a plain number reads 0.
struct Version {
  std::vector<uint64_t> numbers;  // at least one
  std::optional<std::string> pre_release;
};
Version parse_version(std::string_view text);
// Numbers first (missing ones count as 0), then a release above its
// pre-releases, then pre-release texts bytewise.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// ---- The manifest -------------------------------------------------------------------

// What update_check answers (keys written in declaration order).
struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  bool upgrade_required = false;
  std::string notes;
  std::string published_at;
  std::string url;
  std::string filename;
  uint64_t size = 0;
  std::string sha256;
};
// {"currentVersion", "latestVersion", "updateAvailable", "upgradeRequired",
//  "notes", "publishedAt", "url", "filename", "size", "sha256"}
json::OrderedValue update_info_json(const UpdateInfo& info);

// The member at a JSON Pointer as trimmed text; "" when absent or not a string.
std::string pointer_text(const json::Value& manifest, std::string_view pointer);

// Verifies the manifest's signature before anything in it is read, then
// builds the UpdateInfo for `running`.
Result<UpdateInfo> check_update_manifest(json::Value manifest, std::string_view running,
                                         std::string_view public_key = release_public_key());

// The text between the first "://" and the next "/" (nothing normalised);
// nullopt without "://".
std::optional<std::string> url_authority(std::string_view url);

// The compiled-in manifest address, trailing "/" removed.
std::string update_manifest_url();

// Where a check looks and what it trusts; the commands use the release values.
// Without an address or a key, a check sends nothing and fails with
// kNoUpdateServer.
struct UpdateSource {
  std::string manifest_url;
  std::string public_key;  // as verify_signature takes it
  std::string running_version;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);  // whole request, body included
};
// The build's own server; in a build without one, a program run under
// automation (QUORIN_DESK_AUTOMATION=1) takes QUORIN_DESK_TEST_UPDATE_URL and
// QUORIN_DESK_TEST_UPDATE_KEY (64 hex digits) for its end-to-end tests.
UpdateSource release_update_source();
extern const char kNoUpdateServer[];

// The largest manifest body read; a longer one counts as unreadable.
inline constexpr size_t kMaxManifestBytes = 1u << 20;

// Fetches and checks the manifest with the proxy choice of `ai`.
Task<Result<UpdateInfo>> fetch_update_info(AiSettings ai, UpdateSource source);

// Hands a checked link to the browser.
using UrlOpener = std::function<Status(const std::string& url)>;

// ---- Commands ------------------------------------------------------------------------
// `ai` is a copy of the saved settings' AiSettings taken under the settings
// lock just before the call.

// update_check: the UpdateInfo as JSON, or an error text.
Task<Result<json::OrderedValue>> update_check(AiSettings ai);
Task<Result<json::OrderedValue>> update_check_from(AiSettings ai, UpdateSource source);

// update_open_download: fetches and verifies the manifest anew, refuses a
// link whose authority differs from the manifest's in any byte, then opens
// it. Answers null, or an error text.
Task<Result<json::Value>> update_open_download(AiSettings ai);
Task<Result<json::Value>> update_open_download_from(AiSettings ai, UpdateSource source, UrlOpener open);

// ---- Connection test ----------------------------------------------------------------

// The maker's web-service address probed by the test (compiled in; empty
// when the build names none).
std::string service_url();

// The Website row of a build that names no web service: nothing is sent.
extern const char kNoWebsiteNamed[];

struct ConnectionTargets {
  std::string website_url;
  std::chrono::milliseconds website_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds ai_timeout = std::chrono::seconds(20);
};
ConnectionTargets release_connection_targets();

// The largest answer of the AI service's model list read for its usage figures.
inline constexpr size_t kMaxModelListBytes = 4u << 20;

// " This month: {used}M of {limit}M tokens used." from a model-list answer
// holding numbers at /quota/used and /quota/limit; "" otherwise.
std::string quota_usage_text(std::string_view body);

// test_connection: [{"name": "Website", "ok", "detail"}, {"name": "AI
// service", "ok", "detail"}], or the HTTP client factory's error text. Uses
// only the proxy choice of the given (unsaved) settings; changes nothing.
Task<Result<json::OrderedValue>> test_connection(Settings settings);
Task<Result<json::OrderedValue>> test_connection_with(Settings settings, ConnectionTargets targets);

// ---- Desktop ----------------------------------------------------------------------------

// Opens an http or https address with the desktop's default handler (GIO),
// without waiting for it. Other schemes are refused. Error:
// "Could not open {url}: {error}".
Status open_url(std::string_view url);

// The maker's web site (compiled in; empty when the build names none).
std::string website_url();
// Whether the build names a web site: the page offers its link only then.
bool website_configured();
extern const char kNoWebsite[];

// open_website: null, kNoWebsite when the build names no site, or "Could not
// open {url}: {error}".
Result<json::Value> open_website();
Result<json::Value> open_website_at(std::string_view url, const UrlOpener& open);

// voice_typing: this platform has no system dictation to start, so it always
// fails with a text that points to the page's own voice input. No keys are
// ever injected.
Result<json::Value> voice_typing();
extern const char kVoiceTypingUnavailable[];

// Whether this system has voice typing that voice_typing can start. The page
// asks before it offers the control (voice_typing with `check`: true), so
// that it never shows a button that can only fail.
bool voice_typing_available();
// The answer to that question: {"available": bool}. Starts nothing.
json::OrderedValue voice_typing_check();

}  // namespace qd
