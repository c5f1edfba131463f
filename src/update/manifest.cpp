// Reading and proving the update manifest.
#include <cstdlib>
#include <cstring>

#include "update/ed25519.h"
#include "update/update.h"
#include "update/update_build_config.h"

namespace qd {
namespace {

// DER SubjectPublicKeyInfo of an Ed25519 key (RFC 8410) before its 32 bytes.
const char kSpkiPrefix[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

const char kBrokenKey[] =
    "The update public key embedded in this build is not a usable Ed25519 key; the build is broken.";

// An odd length or a character that is not a hex digit gives an empty string, not a partial one.
// "4f" becomes the one byte 4 * 16 + 15 = 79.
std::string hex_to_bytes(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  if (hex.size() % 2 != 0) return out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The bare 32-byte key of a Base64 text, or nullopt when it is not one.
std::optional<std::string> decode_public_key(std::string_view text) {
  auto raw = base64_decode_strict(trim_unicode(text));
  if (!raw) return std::nullopt;
  std::string key;
  // Two forms are taken: the bare 32 bytes, or 44 bytes, which are the 12-byte prefix and then the
  // key. The prefix must match exactly, so a key of another algorithm does not pass for Ed25519.
  if (raw->size() == 32) {
    key = std::move(*raw);
  } else if (raw->size() == 44 && std::memcmp(raw->data(), kSpkiPrefix, sizeof kSpkiPrefix) == 0) {
    key = raw->substr(12);
  } else {
    return std::nullopt;
  }
  // Tested here so that an unusable key is reported as a broken build and not as a signature that
  // does not match.
  if (!ed25519::is_curve_point(key)) return std::nullopt;
  return key;
}

// Follows a JSON Pointer one token at a time and returns a pointer into v, or nullptr when a step
// leads nowhere. The result is valid only while v lives unchanged. An empty pointer names v
// itself.
const json::Value* at_pointer(const json::Value& v, std::string_view pointer) {
  const json::Value* cur = &v;
  if (pointer.empty()) return cur;
  if (pointer.front() != '/') return nullptr;
  pointer.remove_prefix(1);
  while (true) {
    size_t slash = pointer.find('/');
    std::string_view raw = pointer.substr(0, slash);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are undone in one pass from left to right, so "~01" gives "~1"; replacing
      // "~0" first and "~1" afterwards would turn it into "/". A "~" before anything else is kept
      // as it is.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // Leading zeros are refused, so each element has one spelling. Nine digits at most keep the
      // index below 10^9, so the sum below cannot overflow.
      if (token.empty() || token.size() > 9 || (token.size() > 1 && token[0] == '0')) return nullptr;
      size_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
    // The last token ends the walk. After a trailing "/" one more, empty token is looked up, so
    // "/a/" asks for the member named "" inside "a".
    if (slash == std::string_view::npos) return cur;
    pointer.remove_prefix(slash + 1);
  }
}

// A JSON integer from 0 to 2^64 - 1 written without fraction or exponent.
uint64_t size_member(const json::Value& manifest) {
  const json::Value* v = at_pointer(manifest, "/download/size");
  if (v == nullptr) return 0;
  // Asked before the signed case so that sizes above 2^63 - 1 do not pass through int64_t. A
  // negative number, a fraction or a missing member reads 0.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    return n >= 0 ? static_cast<uint64_t>(n) : 0;
  }
  return 0;
}

}  // namespace

std::string release_public_key() {
  if (std::string_view(kReleasePublicKeyHex).empty()) return {};
  // Built once, on the first call. Were the hex text malformed, only the 12 prefix bytes would be
  // encoded, a length decode_public_key refuses.
  static const std::string key =
      base64_encode(std::string(kSpkiPrefix, sizeof kSpkiPrefix) + hex_to_bytes(kReleasePublicKeyHex));
  return key;
}

bool update_server_configured() {
  return !std::string_view(kReleasePublicKeyHex).empty() && !update_manifest_url().empty();
}

Status verify_signature(const json::Value& value, std::string_view signature, std::string_view public_key) {
  auto sig = base64_decode_strict(trim_unicode(signature));
  if (!sig) return err("The signature is not valid base64.");
  if (sig->size() != 64) return err("The signature has the wrong length.");
  auto key = decode_public_key(public_key);
  if (!key) return err(kBrokenKey);
  // The signature covers the canonical bytes, not the text as received, so white space and member
  // order in the file do not matter.
  auto message = canonical_json(value);
  if (!message.ok()) return err(std::move(message).error());
  if (!ed25519::verify_strict(*key, *sig, *message)) return err("The signature does not match.");
  return ok_status();
}

std::string pointer_text(const json::Value& manifest, std::string_view pointer) {
  const json::Value* v = at_pointer(manifest, pointer);
  if (v == nullptr || !v->is_string()) return "";
  return trim_unicode_copy(v->get_ref<const std::string&>());
}

Result<UpdateInfo> check_update_manifest(json::Value manifest, std::string_view running, std::string_view public_key) {
  if (!manifest.is_object()) return err("The update manifest is not a JSON object.");
  auto sig_it = manifest.find("signature");
  if (sig_it == manifest.end() || !sig_it->is_string()) return err("The update manifest is not signed.");
  std::string signature = sig_it->get<std::string>();
  // The signature cannot cover itself, so its member leaves the manifest before the rest is put in
  // canonical form. It was copied above because erasing destroys the string.
  manifest.erase(sig_it);
  // Nothing of the manifest is read before its signature holds.
  if (Status st = verify_signature(manifest, signature, public_key); !st.ok()) {
    return err("The update manifest is not genuine: " + st.error());
  }
  UpdateInfo info;
  info.latest_version = pointer_text(manifest, "/version");
  info.url = pointer_text(manifest, "/download/url");
  if (info.latest_version.empty() || info.url.compare(0, 8, "https://") != 0) {
    return err("The update manifest has no version or download link.");
  }
  std::string minimum = pointer_text(manifest, "/minSupportedVersion");
  info.current_version = std::string(running);
  // Strictly greater, so a manifest naming the running version or an older one offers no update.
  // Without a minimum version, upgrade_required stays false.
  info.update_available = compare_versions(info.latest_version, running) == std::strong_ordering::greater;
  info.upgrade_required = !minimum.empty() && compare_versions(minimum, running) == std::strong_ordering::greater;
  info.notes = pointer_text(manifest, "/notes");
  info.published_at = pointer_text(manifest, "/publishedAt");
  info.filename = pointer_text(manifest, "/download/filename");
  info.size = size_member(manifest);
  info.sha256 = pointer_text(manifest, "/download/sha256");
  // Only the version and the link are required; other absent fields come back as "" or 0.
  return info;
}

json::OrderedValue update_info_json(const UpdateInfo& info) {
  json::OrderedValue v = json::OrderedValue::object();
  v["currentVersion"] = info.current_version;
  v["latestVersion"] = info.latest_version;
  v["updateAvailable"] = info.update_available;
  v["upgradeRequired"] = info.upgrade_required;
  v["notes"] = info.notes;
  v["publishedAt"] = info.published_at;
  v["url"] = info.url;
  v["filename"] = info.filename;
  v["size"] = info.size;
  v["sha256"] = info.sha256;
  return v;
}

std::optional<std::string> url_authority(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find("://"));
  return std::string(rest.substr(0, rest.find('/')));
}

std::string update_manifest_url() {
  std::string url(trim_unicode(kUpdateManifestUrl));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

UpdateSource release_update_source() {
  UpdateSource s;
  s.running_version = running_version();
  // A build with its own address and key returns here, before the environment is looked at.
  if (update_server_configured()) {
    s.manifest_url = update_manifest_url();
    s.public_key = release_public_key();
    return s;
  }
  // Only a build without an update server of its own, and only when driven
  // by automation, lets its end-to-end tests name one.
  const char* automation = std::getenv("QUORIN_DESK_AUTOMATION");
  const char* url = std::getenv("QUORIN_DESK_TEST_UPDATE_URL");
  const char* key = std::getenv("QUORIN_DESK_TEST_UPDATE_KEY");
  if (automation != nullptr && std::string_view(automation) == "1" && url != nullptr && key != nullptr) {
    const std::string hex = trim_unicode_copy(key);
    // 64 hex digits make the bare 32-byte key that decode_public_key accepts. Anything else leaves
    // address and key empty, and the fetch then fails with kNoUpdateServer.
    if (hex.size() == 64 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      s.manifest_url = trim_unicode_copy(url);
      s.public_key = base64_encode(hex_to_bytes(hex));
    }
  }
  return s;
}

}  // namespace qd
