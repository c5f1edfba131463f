// The program's enciphered built-in blobs, the built-in texts and the debug key.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/core.h"

namespace qd {

// Opens a blob: "QDE1", a 12-byte nonce, ciphertext with its 16-byte tag,
// AES-256-GCM under the program's key. Returns the plaintext or an error text.
Result<std::string> decrypt_asset(std::string_view blob);

enum class BuiltinText { kSystemPromptCore, kSystemPromptAnswering, kArchitectureHelp };
// A built-in text, deciphered once per process (a failure is kept too).
Result<std::string> builtin_text(BuiltinText which);

// Process-wide: whether the manuals are open (set by set_debug_key).
bool manuals_enabled();

struct DebugKeyAnswer {
  bool architecture = false;
  bool books = false;
};
// set_debug_key: sets manuals_enabled and answers what the key opens.
DebugKeyAnswer set_debug_key(std::string_view key);
// help_architecture: the developer help text, or an error text.
Result<std::string> help_architecture(std::string_view debug_key);

}  // namespace qd
