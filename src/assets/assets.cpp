/*
 * Decrypts sealed texts with AES-256-GCM and gates some of them behind debug keys. A request for a
 * built-in text goes through builtin_text to its cell in g_cells, which on first use has the
 * embedded blob decrypted, checked as UTF-8 and kept; later calls copy the kept text.
 * decrypt_asset also takes a blob from a caller and keeps nothing. The debug key check shares one
 * atomic flag with manuals_enabled, while the architecture help compares its key afresh on each
 * call.
 */
#include "assets/assets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "assets/build_secrets.h"
#include "assets/text_cell.h"

// The sealed texts, placed into read-only data by blobs.S.
extern "C" {
extern const unsigned char qd_blob_system_prompt_core_begin[];
extern const unsigned char qd_blob_system_prompt_core_end[];
extern const unsigned char qd_blob_system_prompt_answering_begin[];
extern const unsigned char qd_blob_system_prompt_answering_end[];
extern const unsigned char qd_blob_architecture_help_begin[];
extern const unsigned char qd_blob_architecture_help_end[];
}

namespace qd {

namespace {

// A blob is laid out as magic (4 bytes), nonce (12), ciphertext, tag (16). The ciphertext is as
// long as the plaintext, so a 100-byte blob holds 100 - 16 - 16 = 68 bytes of text.
constexpr std::string_view kMagic = "QDE1";
constexpr size_t kNonceSize = 12;
constexpr size_t kHeaderSize = 4 + kNonceSize;
constexpr size_t kTagSize = 16;
constexpr char kNotAnAsset[] = "Not an encrypted Quorin Desk asset.";
constexpr char kWrongKey[] = "The asset was encrypted with a different key.";
constexpr char kDebugKeyRequired[] = "A valid debug key is required (Settings \u203a Debug).";

// The key lives only as long as one decryption and is wiped when it ends.
class ScopedKey {
 public:
  ScopedKey() { assets_detail::produce_blob_key(bytes_); }
  // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
  ~ScopedKey() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char bytes_[assets_detail::kBlobKeySize];
};

// Lets unique_ptr free the context on every early return of open_in_place.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Deciphers `data` (ciphertext followed by its tag) in place; on success the
// first data.size() - 16 bytes are the plaintext.
bool open_in_place(const unsigned char* nonce, std::string& data) {
  // Needs at least 16 bytes in `data`, or the subtraction wraps around; decrypt_asset checks this
  // before calling.
  const size_t n = data.size() - kTagSize;
  unsigned char* p = reinterpret_cast<unsigned char*>(data.data());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The cipher is chosen first, without key or nonce, so that the nonce length is set before the
  // nonce is read.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return false;
  }
  {
    // The context expands the key into its own schedule, so this copy can be wiped before the
    // deciphering starts.
    ScopedKey key;
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) return false;
  }
  // EVP lengths are ints; large packages go through in pieces.
  size_t in = 0;
  size_t out = 0;
  while (in < n) {
    const size_t piece = std::min<size_t>(n - in, size_t{1} << 30);
    int written = 0;
    // Input and output share the buffer. GCM writes as many bytes as it reads, so `out` keeps pace
    // with `in` and no unread ciphertext is overwritten.
    if (EVP_DecryptUpdate(ctx.get(), p + out, &written, p + in, static_cast<int>(piece)) != 1) return false;
    in += piece;
    out += static_cast<size_t>(written);
  }
  // The expected tag sits right behind the ciphertext and must be set before the final call, which
  // compares it and fails on a mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), p + n) != 1) return false;
  int last = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), p + out, &last) != 1) return false;
  out += static_cast<size_t>(last);
  return out == n;
}

// Describes where `s` stops being UTF-8, in the words of a UTF-8 decoder.
std::string utf8_error_text(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    const size_t len = decode_utf8(s, pos, &cp);
    if (len == 0) break;
    pos += len;
  }
  if (pos >= s.size()) return "no error";
  const unsigned char lead = static_cast<unsigned char>(s[pos]);
  // The lead byte tells the sequence length. C0 and C1 could only start overlong forms, so they
  // count as invalid, like a stray continuation byte.
  const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // Incomplete means the text ends inside a sequence that was good so far. For the bytes 61 E2 82,
  // pos is 1 and want is 3; 1 + 3 exceeds the size 3 and 82 is a continuation byte, so the
  // sequence is incomplete from index 1.
  bool cut_short = want > 0 && pos + want > s.size();
  for (size_t i = pos + 1; cut_short && i < s.size(); ++i) {
    cut_short = (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  }
  if (cut_short) return "incomplete utf-8 byte sequence from index " + std::to_string(pos);
  return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(pos);
}

std::atomic<bool> g_manuals_enabled{false};

// Indexed by the numeric value of BuiltinText, which must therefore stay within 0 to 2.
assets_detail::TextCell g_cells[3];

}  // namespace

Result<std::string> decrypt_asset(std::string_view blob) {
  if (blob.size() < kHeaderSize || blob.substr(0, kMagic.size()) != kMagic) return err(kNotAnAsset);
  // With the right magic but no room for a tag, as in a 20-byte blob, the answer is the wrong-key
  // text.
  if (blob.size() < kHeaderSize + kTagSize) return err(kWrongKey);
  unsigned char nonce[kNonceSize];
  std::memcpy(nonce, blob.data() + kMagic.size(), kNonceSize);
  // The one copy of the input: deciphered in place, then cut before the tag.
  std::string data(blob.substr(kHeaderSize));
  if (!open_in_place(nonce, data)) {
    // The bytes may hold plaintext that was never authenticated.
    OPENSSL_cleanse(data.data(), data.size());
    return err(kWrongKey);
  }
  data.resize(data.size() - kTagSize);
  return data;
}

namespace assets_detail {

Result<std::string> TextCell::get(const std::function<Result<std::string>()>& make) {
  // Pairs with the release store below: a thread that sees true also sees the finished text_, and
  // needs no lock.
  if (ready_.load(std::memory_order_acquire)) return text_;
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have filled the cell while this one waited for the mutex.
  if (ready_.load(std::memory_order_relaxed)) return text_;
  Result<std::string> made = make();
  // A failure is not kept, so the next call runs `make` again.
  if (!made.ok()) return made;
  text_ = std::move(made).value();
  ready_.store(true, std::memory_order_release);
  return text_;
}

Result<std::string> open_builtin_blob(std::string_view blob) {
  Result<std::string> plain = decrypt_asset(blob);
  if (!plain.ok()) return err("built-in asset decrypts: " + plain.error());
  if (!is_valid_utf8(*plain)) return err("UTF-8 asset: " + utf8_error_text(*plain));
  return plain;
}

std::string_view builtin_blob(int which) {
  auto span = [](const unsigned char* begin, const unsigned char* end) {
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
  };
  switch (which) {
    case 0:
      return span(qd_blob_system_prompt_core_begin, qd_blob_system_prompt_core_end);
    case 1:
      return span(qd_blob_system_prompt_answering_begin, qd_blob_system_prompt_answering_end);
    default:
      return span(qd_blob_architecture_help_begin, qd_blob_architecture_help_end);
  }
}

}  // namespace assets_detail

Result<std::string> builtin_text(BuiltinText which) {
  const int index = static_cast<int>(which);
  return g_cells[index].get([index] { return assets_detail::open_builtin_blob(assets_detail::builtin_blob(index)); });
}

bool manuals_enabled() { return g_manuals_enabled.load(std::memory_order_relaxed); }

DebugKeyAnswer check_debug_key(std::string_view key) {
  const std::string_view trimmed = trim_unicode(key);
  DebugKeyAnswer answer;
  if (trimmed.size() == 4) {
    answer.architecture = trimmed == assets_detail::developer_debug_code();
    answer.books = trimmed == assets_detail::manuals_debug_code();
  }
  // Each call overwrites the flag, so a later key that does not match turns the manuals off again.
  g_manuals_enabled.store(answer.books, std::memory_order_relaxed);
  return answer;
}

Result<std::string> help_architecture(std::string_view debug_key) {
  if (trim_unicode(debug_key) != assets_detail::developer_debug_code()) return err(kDebugKeyRequired);
  return builtin_text(BuiltinText::kArchitectureHelp);
}

json::Value set_debug_key_command(std::string_view key) {
  const DebugKeyAnswer answer = check_debug_key(key);
  // A generic value sorts its keys; "architecture" < "books" is also the
  // record's own order.
  json::Value out = json::Value::object();
  out["architecture"] = answer.architecture;
  out["books"] = answer.books;
  return out;
}

Result<json::Value> help_architecture_command(std::string_view debug_key) {
  Result<std::string> text = help_architecture(debug_key);
  if (!text.ok()) return err(std::move(text).error());
  return json::Value(std::move(text).value());
}

}  // namespace qd
