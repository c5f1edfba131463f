// Small stand-ins for what the desktop platform gives the program: the
// per-user data folder and handing a link to the system browser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.h"

namespace qd::platform {

// Where the user's data lives: $XDG_DATA_HOME/Quorin-Desk, else
// ~/.local/share/Quorin-Desk. When no home can be resolved, a folder
// "Quorin-Desk" inside a private (0700, owner-checked) folder under the
// temporary folder, so that another user cannot plant files in it. Never fails.
// The returned folder itself is not created; its users create what they write.
std::filesystem::path app_data_dir();

// The same decision from explicit inputs (what the environment and the
// password database say); empty or relative values count as absent.
struct DataDirInputs {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;         // $HOME
  std::optional<std::string> passwd_home;  // the account's home in the password database
  std::filesystem::path temp_dir;          // $TMPDIR or /tmp
};
std::filesystem::path app_data_dir_from(const DataDirInputs& in);

// A folder under `parent` that only the current user can use: created with
// mode 0700 when missing; an existing one must be a real directory (not a
// link) owned by the user with no group or other permissions.
Result<std::filesystem::path> private_dir(const std::filesystem::path& parent, const std::string& name);

// The program's own files are private by the modes they are made with, never
// by the process's umask: the umask stays as the user set it, so that what
// the user makes through the program (a browser's downloads, a folder made in
// the file chooser) gets the user's usual modes.

// Makes the data folder private at start-up: created as a 0700 folder (its
// missing parents with the usual modes) or, when it exists and is ours,
// narrowed to 0700. The error says why the folder could not be made private.
Status make_private(const std::filesystem::path& data_dir);

// A folder of the program's own (the data folder, its logs): created 0700
// when missing, its missing parents with the usual modes; an existing one is
// left as it is. The error is the system's reason.
Status create_private_dir(const std::filesystem::path& dir);

// Opens (creating when missing) a file of the program's own with mode 0600;
// an existing file left wider by an older version is narrowed. `flags` are
// open(2)'s access flags (O_CREAT and O_CLOEXEC are added). The error is the
// errno value.
Result<int, int> open_private_file(const std::filesystem::path& path, int flags);

// The one way the program starts an outside program: opens an http, https or
// mailto link with the desktop's default handler, not waited for, which
// inherits the user's umask and environment. Any other scheme is refused.
// Errors read "Could not open <url>: <reason>".
Status open_in_browser(std::string_view url);
// Whether open_in_browser accepts the link's scheme.
bool is_browser_link(std::string_view url);

}  // namespace qd::platform
