// The program's enciphered built-in blobs, the built-in texts and the debug key.
#pragma once

#include <string>
#include <string_view>

#include "core/core.h"

namespace qd {

// Opens a blob: "QDE1", a 12-byte nonce, ciphertext with its 16-byte tag,
// AES-256-GCM without associated data under the program's key, which is
// assembled for each call and wiped afterwards. Returns the plaintext, or
// "Not an encrypted Quorin Desk asset." (shorter than 16 bytes or no magic) or
// "The asset was encrypted with a different key." (anything that fails to
// authenticate, including 16 to 31 bytes). Stateless and thread-safe; it
// copies its input once.
Result<std::string> decrypt_asset(std::string_view blob);

enum class BuiltinText {
  kSystemPromptCore,       // the first part of the agent's system prompt
  kSystemPromptAnswering,  // the second part
  kArchitectureHelp,       // the developer help text of help_architecture
};

// A built-in text, deciphered once per process on first use (concurrent first
// callers wait for the one that deciphers). A failure is a defect of the build:
// the error is "built-in asset decrypts: ..." or "UTF-8 asset: ...", nothing
// is kept, and a later call tries again.
Result<std::string> builtin_text(BuiltinText which);

// Process-wide: whether the manuals are open. False at start; only
// check_debug_key changes it.
bool manuals_enabled();

struct DebugKeyAnswer {
  bool architecture = false;  // the developer code matched
  bool books = false;         // the manuals code matched
  bool operator==(const DebugKeyAnswer&) const = default;
};

// Trims Unicode white space, compares the four-byte key with the two codes and
// sets manuals_enabled to whether it was the manuals code (any other key,
// the empty one included, closes the manuals again).
DebugKeyAnswer check_debug_key(std::string_view key);

// The developer help text when the trimmed key is the developer code, else
// "A valid debug key is required (Settings › Debug)." Leaves manuals_enabled alone.
Result<std::string> help_architecture(std::string_view debug_key);

// Command bodies for the dispatcher.
// set_debug_key: {"architecture": bool, "books": bool}; never fails.
json::Value set_debug_key_command(std::string_view key);
// help_architecture: the help text as a JSON string, or the error text.
Result<json::Value> help_architecture_command(std::string_view debug_key);

}  // namespace qd
