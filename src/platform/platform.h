// Small stand-ins for what the desktop platform gives the program: the
// per-user data folder and handing a link to the system browser.
#pragma once

#include <sys/types.h>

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

// Makes everything the program creates private to the user, whatever umask it
// was started with: the process's umask becomes the inherited one plus every
// group and other bit (so files come out 0600 and folders 0700, the web
// view's and the bridge's included), and `data_dir` is created as a 0700
// folder (parents too) or, when it exists and is ours, narrowed to 0700.
// The error says why the folder could not be made private; the umask is set
// either way. Call once, before any thread or child starts.
Status make_private(const std::filesystem::path& data_dir);
// The umask the process was started with (what make_private found).
mode_t inherited_umask();

// Opens an http, https or mailto link with the desktop's default handler
// (xdg-open, not waited for), under the inherited umask: a browser started
// here saves the user's downloads as the user expects. Any other scheme is
// refused.
Status open_in_browser(std::string_view url);
// Whether open_in_browser accepts the link's scheme.
bool is_browser_link(std::string_view url);

}  // namespace qd::platform
